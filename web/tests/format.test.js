import { describe, expect, it, vi } from 'vitest'

vi.mock('../shared/index.js', () => import('./fake-shared.js'))

const { screenDisplayName, formatSize, formatFps, largestMonitor, toMediaUrl } = await import('../main/format.js')
const { targetSize, decodeLoadPercent, resolutionChoices, fpsChoices, sourceFps } = await import('../main/optimize.js')

describe('screenDisplayName', () => {
  it.each([
    ['\\\\.\\DISPLAY1', '显示器 1'],
    ['\\\\.\\DISPLAY2', '显示器 2'],
    ['\\\\.\\display2', '显示器 2'],
    ['\\\\.\\DISPLAY012', '显示器 012'],
    ['\\\\.\\DISPLAY2X', 'DISPLAY2X'],
    ['\\\\.\\DISPLAY', 'DISPLAY'],
    ['显示器 3', '显示器 3'],
    ['DISPLAY2', 'DISPLAY2'],
    ['x\\\\.\\DISPLAY2', 'x\\\\.\\DISPLAY2'],
  ])('%s is shown as %s', (name, shown) => {
    expect(screenDisplayName(name)).toBe(shown)
  })
})

describe('formatSize', () => {
  it.each([
    [0, '0 KB'],
    [511, '0 KB'],
    [512, '1 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [5 * 1048576 + 52429, '5.1 MB'],
    [1073741823, '1024.0 MB'],
    [1073741824, '1.00 GB'],
    [1.5 * 1073741824, '1.50 GB'],
  ])('%d bytes -> %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text)
  })
})

describe('formatFps', () => {
  it.each([
    [{ fpsNum: 30000, fpsDen: 1001 }, '30'],
    [{ fpsNum: 24000, fpsDen: 1001 }, '24'],
    [{ fpsNum: 60000, fpsDen: 1001 }, '59.9'],
    [{ fpsNum: 25, fpsDen: 2 }, '12.5'],
    [{ fpsNum: 60, fpsDen: 1 }, '60'],
    [{ fpsNum: 0, fpsDen: 1 }, ''],
    [{ fpsNum: 30, fpsDen: 0 }, ''],
    [null, ''],
  ])('%o -> "%s"', (meta, text) => {
    expect(formatFps(meta)).toBe(text)
  })
})

describe('largestMonitor', () => {
  it('takes width and height separately, 0 x 0 without monitors', () => {
    expect(largestMonitor([{ width: 2560, height: 1080 }, { width: 1920, height: 1200 }])).toEqual({ width: 2560, height: 1200 })
    expect(largestMonitor([])).toEqual({ width: 0, height: 0 })
  })
})

describe('toMediaUrl', () => {
  it('encodes the whole path for the asset protocol, empty without a path', () => {
    expect(toMediaUrl('C:\\a b\\视频.mp4')).toBe('asset://localhost/C%3A%5Ca%20b%5C%E8%A7%86%E9%A2%91.mp4')
    expect(toMediaUrl(null)).toBe('')
  })
})

describe('optimize choices', () => {
  it('target size keeps the aspect ratio with even sides', () => {
    expect(targetSize({ width: 3840, height: 2160 }, 1440)).toEqual({ width: 2560, height: 1440 })
    expect(targetSize({ width: 1080, height: 1920 }, 720)).toEqual({ width: 720, height: 1280 })
    expect(targetSize({ width: 3000, height: 1688 }, 1440)).toEqual({ width: 2558, height: 1440 })
    expect(targetSize({ width: 3840, height: 2160 }, 0)).toEqual({ width: 3840, height: 2160 })
    expect(targetSize(undefined, 720)).toEqual({ width: 0, height: 0 })
  })

  it('offers only resolutions below the short side', () => {
    const labels = (meta) => resolutionChoices(meta).map((c) => c.label)
    expect(labels({ width: 1920, height: 1080 })).toEqual(['原始', '720p'])
    expect(labels({ width: 3840, height: 2160 })).toEqual(['原始', '2k', '1080p', '720p'])
    expect(labels({ width: 1080, height: 1920 })).toEqual(['原始', '720p'])
    expect(resolutionChoices(undefined)).toEqual([])
  })

  it.each([
    [{ fpsNum: 30, fpsDen: 1 }, 30, ['原始', '24fps']],
    [{ fpsNum: 60, fpsDen: 1 }, 60, ['原始', '30fps', '24fps']],
    [{ fpsNum: 24, fpsDen: 1 }, 24, ['原始']],
    [{ fpsNum: 60000, fpsDen: 1001 }, 59.9, ['原始', '30fps', '24fps']],
    [{ fpsNum: 0, fpsDen: 0 }, 0, ['原始']],
  ])('frame rates for %o', (meta, fps, labels) => {
    expect(sourceFps(meta)).toBe(fps)
    expect(fpsChoices(fps).map((c) => c.label)).toEqual(labels)
  })

  it('decode load', () => {
    const base = { srcW: 3840, srcH: 2160, srcFps: 60 }
    expect(decodeLoadPercent({ ...base, targetFps: 30, size: { width: 2560, height: 1440 } })).toBe(22)
    expect(decodeLoadPercent({ ...base, targetFps: 0, size: { width: 3840, height: 2160 } })).toBe(100)
    // never below 1
    expect(decodeLoadPercent({ ...base, targetFps: 24, size: { width: 64, height: 36 } })).toBe(1)
    // without a source rate 30 stands in on both sides
    expect(decodeLoadPercent({ srcW: 1920, srcH: 1080, srcFps: 0, targetFps: 0, size: { width: 1280, height: 720 } })).toBe(44)
    expect(decodeLoadPercent({ srcW: 0, srcH: 0, srcFps: 0, targetFps: 0, size: { width: 0, height: 0 } })).toBe(100)
  })
})
