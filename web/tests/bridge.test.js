import { afterEach, describe, expect, it, vi } from 'vitest'

// The real page-side bridge against a hand-made native half.
function installNative(label = 'main') {
  const sent = []
  window.__ORISELLE_INTERNALS__ = { label, post: (m) => sent.push(JSON.parse(m)) }
  return { sent, it: window.__ORISELLE_INTERNALS__ }
}

async function loadBridge() {
  vi.resetModules()
  return import('../shared/index.js')
}

afterEach(() => {
  delete window.__ORISELLE_INTERNALS__
})

describe('page bridge', () => {
  it('rejects every call without the native object', async () => {
    const b = await loadBridge()
    await expect(b.invoke('list_gallery')).rejects.toBe('bridge unavailable')
    await expect(b.listen('x', () => {})).rejects.toBe('bridge unavailable')
    await expect(b.getVersion()).rejects.toBe('bridge unavailable')
  })

  it('posts one message per call and settles it with the answer', async () => {
    const { sent, it } = installNative()
    const b = await loadBridge()
    const ok = b.invoke('set_wallpaper_on', { path: 'C:\\a.mp4', label: null })
    const bad = b.invoke('remove_wallpaper', { path: 'x' })
    const none = b.invoke('get_screens')
    expect(sent).toEqual([
      { id: 1, cmd: 'set_wallpaper_on', args: { path: 'C:\\a.mp4', label: null } },
      { id: 2, cmd: 'remove_wallpaper', args: { path: 'x' } },
      { id: 3, cmd: 'get_screens', args: {} },
    ])
    it.answer(2, false, '文件正在使用中')
    it.answer(1, true, null)
    it.answer(3, true, [{ label: 'wallpaper-0' }])
    it.answer(3, true, 'ignored: answered twice')
    await expect(ok).resolves.toBe(null)
    await expect(bad).rejects.toBe('文件正在使用中')
    await expect(none).resolves.toEqual([{ label: 'wallpaper-0' }])
  })

  it('delivers app-wide and own-window events, and stops after unlisten', async () => {
    const { sent, it } = installNative('wallpaper-DISPLAY1')
    const b = await loadBridge()
    expect(b.label).toBe('wallpaper-DISPLAY1')
    const any = []
    const own = []
    const p1 = b.listen('wallpaper:fullscreen', (e) => any.push(e.payload))
    it.answer(sent.at(-1).id, true, 10)
    const un1 = await p1
    const p2 = b.listenWindow('wallpaper:fullscreen', (e) => own.push(e.payload))
    expect(sent.at(-1)).toMatchObject({ cmd: 'event|listen', args: { event: 'wallpaper:fullscreen', target: 'window' } })
    it.answer(sent.at(-1).id, true, 11)
    await p2

    it.event('wallpaper:fullscreen', 1, null)
    it.event('wallpaper:fullscreen', 2, 'wallpaper-DISPLAY1')
    it.event('wallpaper:fullscreen', 3, 'wallpaper-DISPLAY2')
    it.event('wallpaper:clear', 4, null)
    expect(any).toEqual([1, 2, 3])
    expect(own).toEqual([1, 2])

    const done = un1()
    expect(sent.at(-1)).toMatchObject({ cmd: 'event|unlisten', args: { event: 'wallpaper:fullscreen', id: 10 } })
    it.answer(sent.at(-1).id, true, null)
    await done
    it.event('wallpaper:fullscreen', 5, null)
    expect(any).toEqual([1, 2, 3])
    expect(own).toEqual([1, 2, 5])
  })

  it('hears an event that overtakes the answer to its listen call, and none after a refused one', async () => {
    const { sent, it } = installNative('wallpaper-DISPLAY1')
    const b = await loadBridge()
    const got = []
    const listening = b.listenWindow('wallpaper:set-video', (e) => got.push(e.payload))
    // the native side has the listener and sends at once; its answer comes after the event
    it.event('wallpaper:set-video', 'C:\\a.mp4', 'wallpaper-DISPLAY1')
    it.answer(sent.at(-1).id, true, 7)
    const unlisten = await listening
    expect(got).toEqual(['C:\\a.mp4'])
    await Promise.all([unlisten(), it.answer(sent.at(-1).id, true, null)])
    expect(sent.at(-1)).toMatchObject({ cmd: 'event|unlisten', args: { event: 'wallpaper:set-video', id: 7 } })
    it.event('wallpaper:set-video', 'C:\\b.mp4', null)
    expect(got).toEqual(['C:\\a.mp4'])

    const refused = []
    const failing = b.listen('wallpaper:clear', (e) => refused.push(e.payload))
    it.answer(sent.at(-1).id, false, '窗口已关闭')
    await expect(failing).rejects.toBe('窗口已关闭')
    it.event('wallpaper:clear', null, null)
    expect(refused).toEqual([])
  })

  it('shell facilities use their commands and arguments', async () => {
    const { sent } = installNative()
    const b = await loadBridge()
    b.emit('wallpaper:debug', { mode: 'empty' })
    b.dialog.open({ multiple: true, filters: [{ name: '视频', extensions: ['mp4'] }] })
    b.dialog.ask('确定？', { title: '清理默认目录', kind: 'warning' })
    b.autostart.isEnabled()
    b.getVersion()
    expect(sent.map(({ cmd, args }) => [cmd, args])).toEqual([
      ['event|emit', { event: 'wallpaper:debug', payload: { mode: 'empty' } }],
      ['dialog|open', { multiple: true, directory: false, filters: [{ name: '视频', extensions: ['mp4'] }], title: null }],
      ['dialog|ask', { message: '确定？', title: '清理默认目录', kind: 'warning' }],
      ['autostart|is_enabled', {}],
      ['app|version', {}],
    ])
    expect(b.convertFileSrc('C:\\a b\\c#.png')).toBe('asset://localhost/C%3A%5Ca%20b%5Cc%23.png')
  })
})
