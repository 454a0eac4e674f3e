import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { bridge, deferred } from './fake-shared.js'
import { cardFor, image, mountApp, screen, settle, standardHandlers, statusOf, video } from './helpers.js'

vi.mock('../shared/index.js', () => import('./fake-shared.js'))

let wrapper
beforeEach(() => {
  bridge.reset()
  document.body.innerHTML = ''
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
})

describe('start-up', () => {
  it('loads first, then registers the app-wide listeners, then shows the last attach error', async () => {
    standardHandlers({ entries: [video('a.mp4', { width: 1920, height: 1080 })], screens: [screen(1, 1920, 1080)] })
    bridge.on('get_user_paused', () => true).on('get_last_attach_error', () => '壁纸窗口挂载失败')
    ;({ wrapper } = await mountApp())
    const { state } = await import('../main/store.js')

    // the gallery view's own window listeners are registered as it is built
    const names = bridge.calls.filter((c) => c.args?.target !== 'window').map((c) => c.cmd)
    expect(new Set(names.slice(0, 3))).toEqual(new Set(['list_gallery', 'get_screens', 'get_settings']))
    expect(names.slice(3)).toEqual([
      'app|version',
      'get_user_paused',
      'event|listen',
      'event|listen',
      'event|listen',
      'event|listen',
      'event|listen',
      'get_tray_hosted',
      'get_last_attach_error',
    ])
    expect(bridge.listenerEvents('any')).toEqual([
      'wallpaper:user-paused',
      'wallpaper:attach-error',
      'gallery:meta-updated',
      'import:progress',
      'tray:hosted',
    ])
    expect(state.userPaused).toBe(true)
    expect(state.appVersion).toBe('0.2.6')
    expect(state.storageDir).toContain('wallpapers')
    expect(statusOf(wrapper)).toEqual({ text: '壁纸窗口挂载失败', error: true })
  })

  it('shows the empty gallery and no chips until the screens answer', async () => {
    const screens = deferred()
    standardHandlers({ entries: [video('a.mp4', null)] })
    bridge.on('get_screens', () => screens.promise)
    ;({ wrapper } = await mountApp())
    expect(wrapper.find('[data-test="empty"]').text()).toContain('画廊是空的，先添加一些视频或图片吧')
    expect(wrapper.findAll('[data-test="chip"]')).toHaveLength(0)
    expect(bridge.callsOf('event|listen')).toHaveLength(2) // the gallery view's own
    screens.resolve([screen(1, 1920, 1080)])
    await settle()
    expect(wrapper.findAll('[data-test="card"]')).toHaveLength(1)
    expect(wrapper.findAll('[data-test="chip"]')).toHaveLength(1)
  })

  it('follows pause and attach-error events', async () => {
    standardHandlers()
    ;({ wrapper } = await mountApp())
    bridge.deliver('wallpaper:user-paused', true)
    await settle()
    await wrapper.get('.frame').trigger('contextmenu', { clientX: 10, clientY: 10 })
    expect(wrapper.get('[data-test="menu-pause"]').text()).toBe('恢复播放')
    bridge.deliver('wallpaper:attach-error', '无法挂载到桌面')
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '无法挂载到桌面', error: true })
  })
})

describe('quit without a tray', () => {
  it.each([
    ['a tray shows the icon', true, false],
    ['no tray', false, true],
  ])('%s (hosted %s): quit offered in the header: %s', async (_, hosted, offered) => {
    standardHandlers()
    bridge.on('get_tray_hosted', () => hosted).on('quit_app', () => null)
    ;({ wrapper } = await mountApp())
    expect(wrapper.find('[data-test="header-quit"]').exists()).toBe(offered)
  })

  it('follows a tray that comes and goes, and quits through the native side', async () => {
    standardHandlers()
    bridge.on('get_tray_hosted', () => false).on('quit_app', () => null)
    ;({ wrapper } = await mountApp())
    await wrapper.get('[data-test="header-quit"]').trigger('click')
    await settle()
    expect(bridge.callsOf('quit_app')).toHaveLength(1)
    bridge.deliver('tray:hosted', true)
    await settle()
    expect(wrapper.find('[data-test="header-quit"]').exists()).toBe(false)
    bridge.deliver('tray:hosted', false)
    await settle()
    expect(wrapper.get('[data-test="header-quit"]').text()).toBe('退出')
  })
})

describe('reloadGallery', () => {
  it('keeps both lists when either call fails', async () => {
    const data = standardHandlers({ entries: [image('c.jpg')], screens: [screen(1, 1920, 1080)] })
    ;({ wrapper } = await mountApp())
    const { state } = await import('../main/store.js')
    data.entries = []
    bridge.on('get_screens', () => Promise.reject('列举显示器失败'))
    bridge.deliver('gallery:meta-updated', null)
    await settle()
    expect(state.entries.map((e) => e.name)).toEqual(['c.jpg'])
    expect(state.screens).toHaveLength(1)
    expect(statusOf(wrapper)).toEqual({ text: '加载画廊失败：列举显示器失败', error: true })
  })
})

describe('status line', () => {
  it('a success after a failure is shown in the normal colour', async () => {
    standardHandlers()
    ;({ wrapper } = await mountApp())
    const ops = await import('../main/ops.js')
    bridge.on('set_user_paused', () => Promise.reject('托盘未就绪'))
    await ops.toggleUserPause()
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '操作失败：托盘未就绪', error: true })
    bridge.on('set_user_paused', () => null)
    await ops.toggleUserPause()
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '壁纸已暂停（画面冻结）', error: false })
    expect(bridge.callsOf('set_user_paused').map((c) => c.args.paused)).toEqual([true, true])
    await ops.toggleUserPause()
    await settle()
    expect(statusOf(wrapper).text).toBe('壁纸已恢复播放')
  })

  it('openFolder reports both outcomes', async () => {
    standardHandlers()
    ;({ wrapper } = await mountApp())
    const ops = await import('../main/ops.js')
    bridge.on('open_path_in_explorer', ({ path }) => (path === 'D:\\x' ? null : Promise.reject('路径不是有效目录')))
    await ops.openFolder('D:\\x')
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '已打开目录：D:\\x', error: false })
    await ops.openFolder('D:\\y')
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '打开目录失败：路径不是有效目录', error: true })
  })
})

describe('status line too short for its message', () => {
  // jsdom lays nothing out: the text is given a width of 12 px a character in a
  // line of 300 px, so that long messages overflow as they would on screen.
  function measureAsLaidOut(el) {
    Object.defineProperty(el, 'clientWidth', { configurable: true, get: () => 300 })
    Object.defineProperty(el, 'scrollWidth', { configurable: true, get: () => el.textContent.length * 12 })
  }

  it('offers the whole text as tooltip and in a panel, and drops both for a short one', async () => {
    standardHandlers()
    ;({ wrapper } = await mountApp())
    const { setStatus } = await import('../main/store.js')
    measureAsLaidOut(wrapper.get('[data-test="status"]').element)
    const long = '导入完成，2 个失败：D:\\素材\\很长的文件名一.mp4: 复制失败；D:\\素材\\很长的文件名二.mp4: 复制失败'
    setStatus(long, true)
    await settle()
    const line = wrapper.get('[data-test="status"]')
    expect(line.attributes('title')).toBe(long)
    expect(line.attributes('role')).toBe('status')
    const toggle = wrapper.get('[data-test="status-toggle"]')
    expect([toggle.text(), toggle.attributes('aria-expanded')]).toEqual(['展开', 'false'])
    expect(wrapper.find('[data-test="status-full"]').exists()).toBe(false)

    await toggle.trigger('click')
    const full = wrapper.get('[data-test="status-full"]')
    expect(full.text()).toBe(long)
    expect(full.classes()).toContain('error')
    expect([toggle.text(), toggle.attributes('aria-expanded')]).toEqual(['收起', 'true'])
    // a click inside the panel (to select text) keeps it; Escape closes it
    full.element.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true }))
    await settle()
    expect(wrapper.find('[data-test="status-full"]').exists()).toBe(true)
    await toggle.trigger('keydown', { key: 'Escape' })
    expect(wrapper.find('[data-test="status-full"]').exists()).toBe(false)

    // a click elsewhere in the page closes it too
    await toggle.trigger('click')
    document.querySelector('.header').dispatchEvent(new MouseEvent('pointerdown', { bubbles: true }))
    await settle()
    expect(wrapper.find('[data-test="status-full"]').exists()).toBe(false)

    await toggle.trigger('click')
    setStatus('已导入 1 个素材')
    await settle()
    expect(wrapper.get('[data-test="status"]').attributes('title')).toBeUndefined()
    expect(wrapper.find('[data-test="status-toggle"]').exists()).toBe(false)
    expect(wrapper.find('[data-test="status-full"]').exists()).toBe(false)
  })
})

describe('page menu', () => {
  it('opens outside cards, clamps to the window and disables copy without a selection', async () => {
    standardHandlers({ entries: [image('c.jpg')] })
    ;({ wrapper } = await mountApp())
    await cardFor(wrapper, 'c.jpg').trigger('contextmenu', { clientX: 50, clientY: 50 })
    expect(wrapper.find('[data-test="page-menu"]').exists()).toBe(false)
    expect(wrapper.find('[data-test="card-menu"]').exists()).toBe(true)
    await wrapper.get('[data-test="card-menu-layer"]').trigger('click')

    await wrapper.get('[data-test="status"]').trigger('contextmenu', { clientX: 5000, clientY: 5000 })
    const menu = wrapper.get('[data-test="page-menu"]')
    expect(menu.attributes('style')).toContain(`left: ${window.innerWidth - 170}px`)
    expect(menu.attributes('style')).toContain(`top: ${window.innerHeight - 110}px`)
    expect(menu.findAll('button').map((b) => b.text())).toEqual(['暂停壁纸', '刷新', '复制'])
    expect(wrapper.get('[data-test="menu-copy"]').attributes('disabled')).toBeDefined()
    // a click inside the menu but on no item keeps it open; the layer closes it
    await menu.trigger('click')
    expect(wrapper.find('[data-test="page-menu"]').exists()).toBe(true)
    await wrapper.get('[data-test="page-menu-layer"]').trigger('click')
    expect(wrapper.find('[data-test="page-menu"]').exists()).toBe(false)
  })

  it('opens over the import dialog, so that 刷新 stays within reach, but not over the optimize dialog', async () => {
    standardHandlers({ entries: [video('v.mp4', { width: 1920, height: 1080 })], screens: [screen(1, 1280, 720)] })
    const copy = deferred()
    bridge.on('dialog|open', () => ['D:\\in\\x.mp4']).on('add_wallpaper', () => copy.promise)
    ;({ wrapper } = await mountApp())

    await wrapper.get('[data-test="header-add"]').trigger('click')
    await settle()
    await wrapper.get('[data-test="import-dialog"]').trigger('contextmenu', { clientX: 40, clientY: 30 })
    expect(wrapper.get('[data-test="page-menu"]').attributes('style')).toContain('left: 40px')
    expect(wrapper.get('[data-test="menu-refresh"]').text()).toBe('刷新')
    await wrapper.get('[data-test="page-menu-layer"]').trigger('click')
    expect(wrapper.find('[data-test="import-dialog"]').exists()).toBe(true)
    copy.resolve({})
    await settle()

    await cardFor(wrapper, 'v.mp4').trigger('contextmenu', { clientX: 10, clientY: 10 })
    await wrapper.get('[data-test="optimize"]').trigger('click')
    const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 60, clientY: 70 })
    wrapper.get('[data-test="optimize-dialog"]').element.dispatchEvent(ev)
    await settle()
    // a reload from there would lose the dialog and the result of its job
    expect(ev.defaultPrevented).toBe(true)
    expect(wrapper.find('[data-test="page-menu"]').exists()).toBe(false)
    expect(wrapper.find('[data-test="optimize-dialog"]').exists()).toBe(true)
  })

  it('leaves input fields alone', async () => {
    standardHandlers()
    ;({ wrapper } = await mountApp())
    const input = document.createElement('input')
    wrapper.get('.frame').element.appendChild(input)
    const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
    input.dispatchEvent(ev)
    await settle()
    expect(ev.defaultPrevented).toBe(false)
    expect(wrapper.find('[data-test="page-menu"]').exists()).toBe(false)
  })
})

describe('view switch', () => {
  it('tears the gallery view down with its window listeners and builds settings afresh', async () => {
    standardHandlers()
    bridge.on('autostart|is_enabled', () => false).on('get_backup_dir', () => 'C:\\b')
    ;({ wrapper } = await mountApp())
    expect(bridge.listenerEvents('window')).toEqual(['transcode:progress', 'transcode:done'])
    await wrapper.get('[data-test="header-settings"]').trigger('click')
    await settle()
    expect(wrapper.get('h1').text()).toBe('设置')
    expect(wrapper.get('.subtitle').text()).toBe('存储位置与偏好设置')
    expect(bridge.listenerEvents('window')).toEqual([])
    expect(bridge.listenerEvents('any')).toContain('migrate:progress')
    await wrapper.get('[data-test="header-back"]').trigger('click')
    await settle()
    expect(wrapper.get('h1').text()).toBe('Oriselle')
    expect(wrapper.get('.subtitle').text()).toBe('点击封面应用到全部屏幕，右键卡片可指定单屏')
    expect(bridge.listenerEvents('any')).not.toContain('migrate:progress')
    expect(bridge.listenerEvents('window')).toEqual(['transcode:progress', 'transcode:done'])
  })
})
