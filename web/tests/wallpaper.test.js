import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { bridge, deferred } from './fake-shared.js'
import { settle } from './helpers.js'

vi.mock('../shared/index.js', () => import('./fake-shared.js'))

const LABEL = 'wallpaper-DISPLAY1'
const url = (p) => 'asset://localhost/' + encodeURIComponent(p)
let wrapper
let play
let pause
let load

beforeEach(() => {
  bridge.reset()
  bridge.label = LABEL
  bridge.on('event|emit', () => null)
  document.body.innerHTML = ''
  play = vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(() => Promise.resolve())
  pause = vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {})
  load = vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {})
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.restoreAllMocks()
})

async function mountWallpaper(media = null) {
  bridge.on('get_wallpaper_media', () => media)
  vi.resetModules()
  const { default: Wallpaper } = await import('../wallpaper/Wallpaper.vue')
  wrapper = mount(Wallpaper, { attachTo: document.body })
  await settle()
  return wrapper
}

const debug = () => bridge.emitted.filter((e) => e.event === 'wallpaper:debug').map((e) => e.payload)
const lastDebug = () => debug().at(-1)

describe('wallpaper page', () => {
  it('reports empty, listens on its own window before asking, then shows the media', async () => {
    await mountWallpaper({ path: 'C:\\w\\a.mp4', kind: 'video', fullscreenPaused: false, userPaused: false })
    const names = bridge.names().filter((n) => n !== 'event|emit')
    expect(names).toEqual([...Array(5).fill('event|listen'), 'get_wallpaper_media'])
    expect(bridge.listeners.map((l) => [l.event, l.target])).toEqual([
      ['wallpaper:set-video', 'window'],
      ['wallpaper:set-image', 'window'],
      ['wallpaper:clear', 'window'],
      ['wallpaper:fullscreen', 'window'],
      ['wallpaper:user-paused', 'window'],
    ])
    expect(bridge.callsOf('get_wallpaper_media')[0].args).toEqual({ label: LABEL })
    expect(debug()[0]).toMatchObject({ label: LABEL, mode: 'empty', videoRect: 'none', intrinsic: 'none' })
    const video = wrapper.get('video')
    expect(video.attributes('src')).toBe(url('C:\\w\\a.mp4'))
    expect(video.element.muted).toBe(true)
    expect(video.attributes()).toMatchObject({ loop: '', autoplay: '', playsinline: '', preload: 'auto', class: 'video' })
    expect(play).toHaveBeenCalled()
    expect(lastDebug()).toMatchObject({ mode: 'video', intrinsic: '0x0', videoRect: '0,0 0x0' })
  })

  it('the debug payload has exactly the five members', async () => {
    await mountWallpaper(null)
    const p = lastDebug()
    expect(Object.keys(p)).toEqual(['label', 'viewport', 'videoRect', 'intrinsic', 'mode'])
    expect(p.viewport).toBe(`${window.innerWidth}x${window.innerHeight}@${window.devicePixelRatio}`)
    expect(wrapper.get('.wallpaper').element.children).toHaveLength(0)
  })

  it('both pauses must be off for the video to play', async () => {
    await mountWallpaper({ path: 'C:\\w\\a.mp4', kind: 'video', fullscreenPaused: true, userPaused: false })
    expect(pause).toHaveBeenCalled()
    expect(play).not.toHaveBeenCalled()
    bridge.deliver('wallpaper:user-paused', true, LABEL)
    bridge.deliver('wallpaper:fullscreen', false, LABEL)
    await settle()
    expect(play).not.toHaveBeenCalled()
    bridge.deliver('wallpaper:user-paused', false)
    await settle()
    expect(play).toHaveBeenCalledTimes(1)
    pause.mockClear()
    bridge.deliver('wallpaper:fullscreen', true, LABEL)
    expect(pause).toHaveBeenCalledTimes(1)
    // addressed to another window: not for this page
    bridge.deliver('wallpaper:fullscreen', false, 'wallpaper-DISPLAY2')
    expect(play).toHaveBeenCalledTimes(1)
  })

  it('a video applied during a pause does not start', async () => {
    await mountWallpaper(null)
    bridge.deliver('wallpaper:user-paused', true)
    bridge.deliver('wallpaper:set-video', 'C:\\w\\b.mp4', LABEL)
    await settle()
    expect(wrapper.find('video').exists()).toBe(true)
    expect(pause).toHaveBeenCalled()
    expect(play).not.toHaveBeenCalled()
  })

  it('image after video and back replaces the element; clear leaves black', async () => {
    await mountWallpaper({ path: 'C:\\w\\a.mp4', kind: 'video', fullscreenPaused: false, userPaused: false })
    const first = wrapper.get('video').element
    bridge.deliver('wallpaper:set-image', 'C:\\w\\p.png', LABEL)
    await settle()
    expect(wrapper.find('video').exists()).toBe(false)
    // The removed element gave up its video at once (its player and picture go with it).
    expect(first.hasAttribute('src')).toBe(false)
    expect(load.mock.contexts).toContain(first)
    const img = wrapper.get('img')
    expect(img.attributes()).toMatchObject({ src: url('C:\\w\\p.png'), alt: '', draggable: 'false', class: 'video' })
    expect(lastDebug()).toMatchObject({ mode: 'image', videoRect: 'none', intrinsic: 'none' })
    bridge.deliver('wallpaper:set-video', 'C:\\w\\a.mp4', LABEL)
    await settle()
    expect(wrapper.find('img').exists()).toBe(false)
    expect(wrapper.get('video').element).not.toBe(first)
    const second = wrapper.get('video').element
    bridge.deliver('wallpaper:clear', null)
    await settle()
    expect(second.hasAttribute('src')).toBe(false)
    expect(load.mock.contexts).toContain(second)
    expect(wrapper.get('.wallpaper').element.children).toHaveLength(0)
    expect(lastDebug().mode).toBe('empty')
  })

  it('the same video path again neither replaces nor restarts the video', async () => {
    await mountWallpaper({ path: 'C:\\w\\a.mp4', kind: 'video', fullscreenPaused: false, userPaused: false })
    const el = wrapper.get('video').element
    const plays = play.mock.calls.length
    const reports = debug().length
    bridge.deliver('wallpaper:set-video', 'C:\\w\\a.mp4', LABEL)
    await settle()
    expect(wrapper.get('video').element).toBe(el)
    expect(play.mock.calls.length).toBe(plays)
    expect(debug().length).toBe(reports)
    // a new path on the existing element only changes its source
    bridge.deliver('wallpaper:set-video', 'C:\\w\\b.mp4', LABEL)
    await settle()
    expect(wrapper.get('video').element).toBe(el)
    expect(el.getAttribute('src')).toBe(url('C:\\w\\b.mp4'))
  })

  it('sends its report, listeners and question together, without waiting for answers', async () => {
    const listened = deferred()
    bridge.listenAnswer = listened.promise
    await mountWallpaper({ path: 'C:\\w\\a.mp4', kind: 'video', fullscreenPaused: false, userPaused: false })
    expect(bridge.names()).toEqual(['event|emit', ...Array(5).fill('event|listen'), 'get_wallpaper_media'])
    expect(debug()).toEqual([expect.objectContaining({ mode: 'empty' })])
    expect(wrapper.find('video').exists()).toBe(false)
    listened.resolve()
    await settle()
    expect(wrapper.get('video').attributes('src')).toBe(url('C:\\w\\a.mp4'))
  })

  it('an event that arrives while the question is under way is not lost', async () => {
    const answer = deferred()
    bridge.on('get_wallpaper_media', () => answer.promise)
    vi.resetModules()
    const { default: Wallpaper } = await import('../wallpaper/Wallpaper.vue')
    wrapper = mount(Wallpaper, { attachTo: document.body })
    await settle()
    bridge.deliver('wallpaper:user-paused', true)
    bridge.deliver('wallpaper:set-image', 'C:\\w\\p.png', LABEL)
    answer.resolve({ path: 'C:\\w\\p.png', kind: 'image', fullscreenPaused: false, userPaused: true })
    await settle()
    expect(wrapper.get('img').attributes('src')).toBe(url('C:\\w\\p.png'))
    expect(wrapper.find('video').exists()).toBe(false)
  })

  it('stays empty without the bridge answering and blocks the context menu', async () => {
    bridge.on('get_wallpaper_media', () => Promise.reject('bridge unavailable'))
    bridge.on('event|emit', () => Promise.reject('bridge unavailable'))
    vi.resetModules()
    const { default: Wallpaper } = await import('../wallpaper/Wallpaper.vue')
    wrapper = mount(Wallpaper, { attachTo: document.body })
    await settle()
    const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
    wrapper.get('.wallpaper').element.dispatchEvent(ev)
    expect(ev.defaultPrevented).toBe(true)
    expect(wrapper.get('.wallpaper').element.children).toHaveLength(0)
  })
  it('reports its first picture once per page, for a video when it has data and for an image when loaded', async () => {
    const firstFrames = () => bridge.emitted.filter((e) => e.event === 'wallpaper:first-frame').map((e) => e.payload)
    await mountWallpaper({ path: 'C:\\w\\a.mp4', kind: 'video', fullscreenPaused: false, userPaused: false })
    expect(firstFrames()).toEqual([])
    const video = wrapper.get('video')
    await video.trigger('loadeddata')
    await video.trigger('loadeddata')
    await new Promise((resolve) => setTimeout(resolve, 100))
    expect(firstFrames()).toEqual([LABEL])
    wrapper.unmount()

    await mountWallpaper({ path: 'C:\\w\\b.png', kind: 'image', fullscreenPaused: false, userPaused: false })
    expect(firstFrames()).toEqual([LABEL])
    await wrapper.get('img').trigger('load')
    await new Promise((resolve) => setTimeout(resolve, 100))
    expect(firstFrames()).toEqual([LABEL, LABEL])
  })
})

describe('a video that fails in the page', () => {
  it('is reported to the native side once per failure, with the label and the error code', async () => {
    await mountWallpaper({ path: '/g/broken.mp4', kind: 'video', fullscreenPaused: false, userPaused: false })
    const video = wrapper.get('video').element
    Object.defineProperty(video, 'error', { value: { code: 4 }, configurable: true })
    video.dispatchEvent(new Event('error'))
    await settle()
    const reports = () => bridge.emitted.filter((e) => e.event === 'wallpaper:media-error').map((e) => e.payload)
    expect(reports()).toEqual([{ label: LABEL, code: 4 }])

    // After a clear there is nothing left to report on.
    bridge.deliver('wallpaper:clear', null, LABEL)
    await settle()
    expect(wrapper.find('video').exists()).toBe(false)
    video.dispatchEvent(new Event('error'))
    await settle()
    expect(reports()).toHaveLength(1)
  })
})
