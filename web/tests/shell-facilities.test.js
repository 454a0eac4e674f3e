import { afterEach, describe, expect, it, vi } from 'vitest'

// The page-side calls of the shell's granted facilities against a hand-made native half.
function installNative() {
  const sent = []
  window.__ORISELLE_INTERNALS__ = { label: 'main', post: (m) => sent.push(JSON.parse(m)) }
  return { sent }
}

async function loadBridge() {
  vi.resetModules()
  return import('../shared/index.js')
}

afterEach(() => {
  delete window.__ORISELLE_INTERNALS__
})

describe('shell facilities', () => {
  it('send their commands with the arguments the shell reads', async () => {
    const { sent } = installNative()
    const b = await loadBridge()
    b.getIdentifier()
    b.dialog.confirm('删除？', { title: '确认', kind: 'warning', okLabel: '删除', cancelLabel: '保留' })
    b.dialog.ask('继续？')
    b.dialog.save({ defaultPath: 'clip.mp4', filters: [{ name: '视频', extensions: ['mp4'] }] })
    b.dialog.open({ directory: true, defaultPath: '/home/u' })
    b.opener.openUrl('https://example.com')
    b.currentWindow.isVisible()
    b.currentWindow.innerSize()
    b.opener.revealItemInDir('/home/u/clip.mp4')
    b.currentWindow.scaleFactor()
    b.windowByLabel('wallpaper-0').title()
    b.screen.monitorFromPoint(10, 20)
    b.path.resolveDirectory('appLocalData')
    b.path.resolveDirectory('home', 'Videos')
    b.path.join('/a', 'b', 3)
    b.path.basename('/a/b.mp4', '.mp4')
    b.path.dirname('/a/b.mp4')
    expect(sent.map(({ cmd, args }) => [cmd, args])).toEqual([
      ['app|identifier', {}],
      ['dialog|confirm', { message: '删除？', title: '确认', kind: 'warning', okLabel: '删除', cancelLabel: '保留' }],
      ['dialog|ask', { message: '继续？', title: null, kind: 'info' }],
      ['dialog|save', { filters: [{ name: '视频', extensions: ['mp4'] }], title: null, defaultPath: 'clip.mp4' }],
      ['dialog|open', { multiple: false, directory: true, filters: [], title: null, defaultPath: '/home/u' }],
      ['opener|open_url', { url: 'https://example.com' }],
      ['window|is_visible', {}],
      ['window|inner_size', {}],
      ['opener|reveal_item_in_dir', { path: '/home/u/clip.mp4' }],
      ['window|scale_factor', {}],
      ['window|title', { label: 'wallpaper-0' }],
      ['window|monitor_from_point', { x: 10, y: 20 }],
      ['path|resolve_directory', { directory: 'appLocalData' }],
      ['path|resolve_directory', { directory: 'home', path: 'Videos' }],
      ['path|join', { paths: ['/a', 'b', '3'] }],
      ['path|basename', { path: '/a/b.mp4', ext: '.mp4' }],
      ['path|dirname', { path: '/a/b.mp4' }],
    ])
  })
})
