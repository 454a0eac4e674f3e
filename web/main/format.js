import { convertFileSrc } from '../shared/index.js'

const DISPLAY_NAME = /^\\\\\.\\DISPLAY(\d+)$/i
const DEVICE_PREFIX = '\\\\.\\'

export function screenDisplayName(name) {
  const text = name == null ? '' : String(name)
  const m = DISPLAY_NAME.exec(text)
  if (m) return `显示器 ${m[1]}`
  return text.startsWith(DEVICE_PREFIX) ? text.slice(DEVICE_PREFIX.length) : text
}

const KB = 1024
const MB = 1024 * 1024
const GB = 1024 * 1024 * 1024

export function formatSize(bytes) {
  const b = Number(bytes) || 0
  if (b >= GB) return `${(b / GB).toFixed(2)} GB`
  if (b >= MB) return `${(b / MB).toFixed(1)} MB`
  return `${(b / KB).toFixed(0)} KB`
}

export function formatFps(meta) {
  if (!meta || !meta.fpsNum || !meta.fpsDen) return ''
  const rate = meta.fpsNum / meta.fpsDen
  const nearest = Math.round(rate)
  if (Math.abs(rate - nearest) < 0.05) return String(nearest)
  return rate.toFixed(1)
}

/** Largest width and largest height among the screens (possibly of different monitors). */
export function largestMonitor(screens) {
  let width = 0
  let height = 0
  for (const s of screens ?? []) {
    if (s.width > width) width = s.width
    if (s.height > height) height = s.height
  }
  return { width, height }
}

export function toMediaUrl(path) {
  return path ? convertFileSrc(path) : ''
}
