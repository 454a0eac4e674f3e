import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { bridge, deferred } from './fake-shared.js'
import { G, cardFor, image, menuItem, mountApp, openCardMenu, screen, settle, standardHandlers, statusOf, video } from './helpers.js'

vi.mock('../shared/index.js', () => import('./fake-shared.js'))

const RISK = '编码结构异常：整条视频没有关键帧'
let wrapper
beforeEach(() => {
  bridge.reset()
  document.body.innerHTML = ''
})
afterEach(() => {
  vi.useRealTimers()
  wrapper?.unmount()
  wrapper = null
})

const tipOf = (w) => w.attributes('aria-description')

describe('apply', () => {
  it('refuses a file with a keyframe risk on the page, without a native call', async () => {
    standardHandlers({ entries: [video('bad.mp4', { width: 1920, height: 1080, kfRisk: RISK })], screens: [screen(1, 1920, 1080)] })
    bridge.on('set_wallpaper_on', () => null)
    ;({ wrapper } = await mountApp())
    await cardFor(wrapper, 'bad.mp4').trigger('click')
    await settle()
    expect(bridge.callsOf('set_wallpaper_on')).toHaveLength(0)
    expect(statusOf(wrapper)).toEqual({
      text: `「bad.mp4」${RISK}，已阻止应用。右键该素材选「一键修复」后再使用`,
      error: true,
    })
  })

  it('ignores clicks while an apply runs, and reports the target screen', async () => {
    const data = standardHandlers({
      entries: [video('a.mp4', { width: 1920, height: 1080 }), image('c.jpg')],
      screens: [screen(1, 1920, 1080), screen(2, 2560, 1440)],
    })
    const pending = deferred()
    bridge.on('set_wallpaper_on', () => pending.promise)
    ;({ wrapper } = await mountApp())
    await cardFor(wrapper, 'a.mp4').trigger('click')
    await cardFor(wrapper, 'c.jpg').trigger('click')
    await settle()
    expect(wrapper.get('[data-test="header-add"]').attributes('disabled')).toBeDefined()
    expect(wrapper.get('[data-test="header-settings"]').attributes('disabled')).toBeDefined()
    expect(bridge.callsOf('set_wallpaper_on').map((c) => c.args)).toEqual([{ path: data.entries[0].path, label: null }])
    data.screens[0].wallpaperPath = data.screens[1].wallpaperPath = data.entries[0].path
    pending.resolve(null)
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '已将「a.mp4」应用到 全部屏幕', error: false })
    expect(wrapper.get('[data-test="header-add"]').attributes('disabled')).toBeUndefined()

    bridge.on('set_wallpaper_on', () => null)
    await openCardMenu(wrapper, 'c.jpg')
    await menuItem(wrapper, '应用到 显示器 2').trigger('click')
    await settle()
    expect(bridge.callsOf('set_wallpaper_on').at(-1).args).toEqual({ path: data.entries[1].path, label: 'wallpaper-DISPLAY2' })
    expect(statusOf(wrapper).text).toBe('已将「c.jpg」应用到 显示器 2')
    expect(wrapper.find('[data-test="card-menu"]').exists()).toBe(false)
  })

  it('names the label itself when the screen is gone after the reload, and reports failures', async () => {
    const data = standardHandlers({ entries: [image('c.jpg')], screens: [screen(3, 1920, 1080)] })
    bridge.on('set_wallpaper_on', () => {
      data.screens = []
      return null
    })
    ;({ wrapper } = await mountApp())
    await openCardMenu(wrapper, 'c.jpg')
    await menuItem(wrapper, '应用到 显示器 3').trigger('click')
    await settle()
    expect(statusOf(wrapper).text).toBe('已将「c.jpg」应用到 wallpaper-DISPLAY3')

    bridge.on('set_wallpaper_on', () => Promise.reject('正在迁移存储位置，请稍候'))
    await cardFor(wrapper, 'c.jpg').trigger('click')
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '设置失败：正在迁移存储位置，请稍候', error: true })
  })
})

describe('screen chips', () => {
  it('one active screen has a clear button but no clear-all', async () => {
    const a = video('a.mp4', { width: 1920, height: 1080 })
    standardHandlers({ entries: [a], screens: [screen(1, 1920, 1080, a.path), screen(2, 1920, 1080)] })
    bridge.on('unset_wallpaper_on', () => null)
    ;({ wrapper } = await mountApp())
    const chips = wrapper.findAll('[data-test="chip"]')
    expect(chips.map((c) => c.get('.chip-name').text())).toEqual(['显示器 1', '显示器 2'])
    expect(chips[0].classes()).toContain('active')
    expect(chips[0].attributes('title')).toBe(a.path)
    expect(chips[1].attributes('title')).toBe('未使用')
    expect(chips[0].get('.chip-size').text()).toBe('1920×1080')
    expect(chips[1].find('[data-test="chip-clear"]').exists()).toBe(false)
    expect(wrapper.find('[data-test="clear-all"]').exists()).toBe(false)
    await chips[0].get('[data-test="chip-clear"]').trigger('click')
    await settle()
    expect(bridge.callsOf('unset_wallpaper_on').map((c) => c.args)).toEqual([{ label: 'wallpaper-DISPLAY1' }])
    expect(statusOf(wrapper).text).toBe('已恢复该屏幕的静态壁纸')
  })

  it('two active screens show clear-all, which clears with a null label', async () => {
    const a = video('a.mp4', { width: 1920, height: 1080 })
    standardHandlers({ entries: [a], screens: [screen(1, 1920, 1080, a.path), screen(2, 1920, 1080, a.path)] })
    bridge.on('unset_wallpaper_on', () => Promise.reject('桌面没有响应'))
    ;({ wrapper } = await mountApp())
    await wrapper.get('[data-test="clear-all"]').trigger('click')
    await settle()
    expect(bridge.callsOf('unset_wallpaper_on').map((c) => c.args)).toEqual([{ label: null }])
    expect(statusOf(wrapper)).toEqual({ text: '清除失败：桌面没有响应', error: true })
    bridge.on('unset_wallpaper_on', () => null)
    await wrapper.get('[data-test="clear-all"]').trigger('click')
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '已恢复所有屏幕的静态壁纸', error: false })
  })
})

describe('cards', () => {
  it('in use on two screens: badge, optimize and remove disabled, repair still offered', async () => {
    const a = video('a.mp4', { width: 1920, height: 1080, kfRisk: RISK })
    standardHandlers({ entries: [a], screens: [screen(1, 1920, 1080, a.path), screen(2, 1920, 1080, a.path)] })
    ;({ wrapper } = await mountApp())
    expect(cardFor(wrapper, 'a.mp4').get('[data-test="badge"]').text()).toBe('使用中 ×2')
    await openCardMenu(wrapper, 'a.mp4')
    const items = wrapper.get('[data-test="card-menu"]').findAll('button')
    expect(items.map((b) => b.text())).toEqual([
      '应用到全部屏幕',
      '应用到 显示器 1●',
      '应用到 显示器 2●',
      '重新生成封面',
      '一键修复',
      '优化',
      '移除',
    ])
    const optimize = menuItem(wrapper, '优化')
    expect(optimize.attributes('disabled')).toBeDefined()
    expect(optimize.attributes('title')).toBe('该视频正在使用中，请先在顶部状态条停止对应屏幕（✕）')
    const remove = menuItem(wrapper, '移除')
    expect(remove.attributes('disabled')).toBeDefined()
    expect(remove.attributes('title')).toBe('该视频正在使用中，请先停止对应的屏幕壁纸')
    const repair = menuItem(wrapper, '一键修复')
    expect(repair.attributes('disabled')).toBeUndefined()
    // these long explanations are the page's own tooltips (tip), not the web view's
    expect(tipOf(repair)).toBe(`${RISK}。将按原始分辨率与帧率重建编码，修复后可正常应用`)
    expect(tipOf(cardFor(wrapper, 'a.mp4').get('[data-test="risk-tag"]'))).toBe(
      `${RISK}，直接播放会在循环时冻结。请右键 → 一键修复`,
    )
  })

  it('tags: image, size with rate, oversize warning, a video still being probed and one that cannot be read', async () => {
    standardHandlers({
      entries: [
        video('big.mp4', { width: 3840, height: 2160, fpsNum: 30000, fpsDen: 1001 }),
        video('fit.mp4', { width: 2560, height: 1440, fpsNum: 0, fpsDen: 0 }),
        video('new.mp4', null),
        video('bad.mp4', null, { probeError: '打开视频失败: Invalid data found when processing input' }),
        image('c.jpg'),
      ],
      screens: [screen(1, 1920, 1080), screen(2, 2560, 1440)],
    })
    ;({ wrapper } = await mountApp())
    const big = cardFor(wrapper, 'big.mp4').get('[data-test="size-tag"]')
    expect(big.text()).toBe('3840×2160 · 30fps')
    expect(big.classes()).toContain('warn')
    expect(tipOf(big)).toBe('分辨率超过显示器上限，建议优化以降低资源占用')
    const fit = cardFor(wrapper, 'fit.mp4').get('[data-test="size-tag"]')
    expect(fit.text()).toBe('2560×1440')
    expect(fit.classes()).not.toContain('warn')
    expect(tipOf(fit)).toBeUndefined()
    expect(cardFor(wrapper, 'new.mp4').get('.tag').text()).toBe('规格探测中…')
    // a video whose probe failed says so, with the reason as its tooltip
    const unreadable = cardFor(wrapper, 'bad.mp4').get('.tag')
    expect(unreadable.text()).toBe('无法读取视频规格')
    expect(tipOf(unreadable)).toBe('打开视频失败: Invalid data found when processing input')
    expect(cardFor(wrapper, 'c.jpg').get('.meta-line').text()).toBe('200 KB静态')
    const img = cardFor(wrapper, 'c.jpg').get('img')
    expect(img.attributes()).toMatchObject({ loading: 'lazy', decoding: 'async', draggable: 'false', alt: 'c.jpg' })

    for (const name of ['new.mp4', 'bad.mp4']) {
      await openCardMenu(wrapper, name)
      const optimize = menuItem(wrapper, '优化')
      expect(optimize.attributes('disabled')).toBeDefined()
      expect(optimize.attributes('title')).toBe('无法读取视频规格')
      await wrapper.get('[data-test="card-menu-layer"]').trigger('click')
    }
  })

  it('without monitors every video with meta is oversized', async () => {
    standardHandlers({ entries: [video('s.mp4', { width: 640, height: 360 })], screens: [] })
    ;({ wrapper } = await mountApp())
    expect(cardFor(wrapper, 's.mp4').get('[data-test="size-tag"]').classes()).toContain('warn')
  })

  it('places the menu inside the window and opens from the more button without applying', async () => {
    standardHandlers({ entries: [image('c.jpg')], screens: [] })
    bridge.on('set_wallpaper_on', () => null)
    ;({ wrapper } = await mountApp())
    const menu = await openCardMenu(wrapper, 'c.jpg', 5000, 5000)
    expect(menu.attributes('style')).toContain(`left: ${window.innerWidth - 200}px`)
    expect(menu.attributes('style')).toContain(`top: ${window.innerHeight - 260}px`)
    await wrapper.get('[data-test="card-menu-layer"]').trigger('click')
    await cardFor(wrapper, 'c.jpg').get('[data-test="more"]').trigger('click', { clientX: 30, clientY: 40, detail: 1 })
    expect(wrapper.get('[data-test="card-menu"]').attributes('style')).toContain('left: 30px')
    await settle()
    expect(bridge.callsOf('set_wallpaper_on')).toHaveLength(0)
  })
})

describe('two-step removal', () => {
  it('arms, disarms after 3 s, and removes on a second click within 3 s', async () => {
    const data = standardHandlers({ entries: [image('c.jpg'), image('d.jpg')], screens: [] })
    bridge.on('remove_wallpaper', ({ path }) => {
      data.entries = data.entries.filter((e) => e.path !== path)
      return null
    })
    ;({ wrapper } = await mountApp())
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })

    await openCardMenu(wrapper, 'c.jpg')
    await menuItem(wrapper, '移除').trigger('click')
    expect(menuItem(wrapper, '再点一次确认移除')).toBeDefined()
    vi.advanceTimersByTime(2999)
    await wrapper.vm.$nextTick()
    expect(menuItem(wrapper, '再点一次确认移除')).toBeDefined()
    vi.advanceTimersByTime(1)
    await wrapper.vm.$nextTick()
    expect(menuItem(wrapper, '移除').text()).toBe('移除')
    expect(bridge.callsOf('remove_wallpaper')).toHaveLength(0)

    // reopening disarms
    await menuItem(wrapper, '移除').trigger('click')
    await wrapper.get('[data-test="card-menu-layer"]').trigger('click')
    await openCardMenu(wrapper, 'c.jpg')
    expect(menuItem(wrapper, '移除').text()).toBe('移除')

    await menuItem(wrapper, '移除').trigger('click')
    vi.advanceTimersByTime(2000)
    await menuItem(wrapper, '再点一次确认移除').trigger('click')
    vi.useRealTimers()
    await settle()
    expect(bridge.callsOf('remove_wallpaper').map((c) => c.args.path)).toEqual([image('c.jpg').path])
    expect(wrapper.find('[data-test="card-menu"]').exists()).toBe(false)
    expect(statusOf(wrapper)).toEqual({ text: '已移除「c.jpg」', error: false })
    expect(wrapper.findAll('[data-test="card"]')).toHaveLength(1)
  })

  it('takes two separate clicks, and removes a file once', async () => {
    standardHandlers({ entries: [image('c.jpg')], screens: [] })
    const answer = deferred()
    bridge.on('remove_wallpaper', () => answer.promise)
    ;({ wrapper } = await mountApp())
    await openCardMenu(wrapper, 'c.jpg')
    const click = (detail) =>
      wrapper.get('[data-test="remove"]').element.dispatchEvent(new MouseEvent('click', { bubbles: true, detail }))
    // a double click: its first click arms, its second confirms nothing
    click(1)
    click(2)
    await settle()
    expect(bridge.callsOf('remove_wallpaper')).toHaveLength(0)
    expect(menuItem(wrapper, '再点一次确认移除')).toBeDefined()
    click(1)
    await settle()
    expect(bridge.callsOf('remove_wallpaper')).toHaveLength(1)
    // while that removal is unanswered the file cannot be removed again
    await openCardMenu(wrapper, 'c.jpg')
    expect(menuItem(wrapper, '移除').attributes('disabled')).toBeDefined()
    answer.resolve(null)
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '已移除「c.jpg」', error: false })
  })

  it('reports a refused removal', async () => {
    standardHandlers({ entries: [image('c.jpg')], screens: [] })
    bridge.on('remove_wallpaper', () => Promise.reject('文件正在使用中'))
    ;({ wrapper } = await mountApp())
    await openCardMenu(wrapper, 'c.jpg')
    await menuItem(wrapper, '移除').trigger('click')
    await menuItem(wrapper, '再点一次确认移除').trigger('click')
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '移除失败：文件正在使用中', error: true })
  })
})

describe('thumbnail queue', () => {
  it('makes one thumbnail at a time, in order', async () => {
    const answers = []
    standardHandlers({
      entries: ['x.mp4', 'y.mp4', 'z.mp4'].map((n) => video(n, { width: 1280, height: 720 }, { thumbPath: null })),
      screens: [],
    })
    bridge.on('generate_thumbnail', ({ path }) => {
      const d = deferred()
      answers.push({ path, d })
      return d.promise
    })
    ;({ wrapper } = await mountApp())
    expect(answers.map((a) => a.path.split('\\').pop())).toEqual(['x.mp4'])
    expect(cardFor(wrapper, 'x.mp4').get('.placeholder').text()).toBe('生成封面中…')
    expect(cardFor(wrapper, 'y.mp4').get('.placeholder').text()).toBe('暂无封面')

    // a reload meanwhile does not queue anything twice
    bridge.deliver('gallery:meta-updated', null)
    await settle()
    expect(answers).toHaveLength(1)

    answers[0].d.resolve(answers[0].path + '.jpg')
    await settle()
    expect(cardFor(wrapper, 'x.mp4').find('img').exists()).toBe(true)
    expect(answers.map((a) => a.path.split('\\').pop())).toEqual(['x.mp4', 'y.mp4'])
    answers[1].d.reject('解码失败')
    await settle()
    expect(cardFor(wrapper, 'y.mp4').get('.placeholder').text()).toBe('无法生成封面')
    expect(answers).toHaveLength(3)
    answers[2].d.resolve(answers[2].path + '.jpg')
    await settle()
    expect(statusOf(wrapper).text).toBe('就绪')
  })

  it('does not retry a failure on reloads, but does after regenerate', async () => {
    standardHandlers({ entries: [video('y.mp4', { width: 1280, height: 720 }, { thumbPath: null })], screens: [] })
    bridge.on('generate_thumbnail', () => Promise.reject('解码失败'))
    ;({ wrapper } = await mountApp())
    expect(bridge.callsOf('generate_thumbnail')).toHaveLength(1)
    bridge.deliver('gallery:meta-updated', null)
    await settle()
    expect(bridge.callsOf('generate_thumbnail')).toHaveLength(1)
    expect(cardFor(wrapper, 'y.mp4').get('.placeholder').text()).toBe('无法生成封面')

    bridge.on('generate_thumbnail', ({ path }) => `${path}.jpg`)
    await openCardMenu(wrapper, 'y.mp4')
    await menuItem(wrapper, '重新生成封面').trigger('click')
    await settle()
    expect(bridge.callsOf('generate_thumbnail')).toHaveLength(2)
    expect(cardFor(wrapper, 'y.mp4').find('img').exists()).toBe(true)
  })

  it('regenerate while generating only says so', async () => {
    standardHandlers({ entries: [video('x.mp4', { width: 1280, height: 720 }, { thumbPath: null })], screens: [] })
    const d = deferred()
    bridge.on('generate_thumbnail', () => d.promise)
    ;({ wrapper } = await mountApp())
    await openCardMenu(wrapper, 'x.mp4')
    await menuItem(wrapper, '重新生成封面').trigger('click')
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '该封面正在生成中，请稍候', error: false })
    d.resolve('t.jpg')
    await settle()
    expect(bridge.callsOf('generate_thumbnail')).toHaveLength(1)
  })

  it('regenerate of a video with a thumbnail drops the picture and makes it again', async () => {
    standardHandlers({ entries: [video('x.mp4', { width: 1280, height: 720 })], screens: [] })
    const d = deferred()
    bridge.on('generate_thumbnail', () => d.promise)
    ;({ wrapper } = await mountApp())
    expect(bridge.callsOf('generate_thumbnail')).toHaveLength(0)
    await openCardMenu(wrapper, 'x.mp4')
    await menuItem(wrapper, '重新生成封面').trigger('click')
    await settle()
    expect(cardFor(wrapper, 'x.mp4').get('.placeholder').text()).toBe('生成封面中…')
    d.resolve('C:\\new.jpg')
    await settle()
    expect(cardFor(wrapper, 'x.mp4').get('img').attributes('src')).toBe('asset://localhost/' + encodeURIComponent('C:\\new.jpg'))
  })
})

describe('thumbnails near view', () => {
  // A stand-in for the engine's IntersectionObserver: the test says which cards
  // have come near the grid's visible area.
  class FakeObserver {
    static all = []
    constructor(callback, options) {
      this.callback = callback
      this.options = options
      this.targets = new Set()
      this.disconnected = false
      FakeObserver.all.push(this)
    }
    observe(el) {
      this.targets.add(el)
    }
    unobserve(el) {
      this.targets.delete(el)
    }
    disconnect() {
      this.targets.clear()
      this.disconnected = true
    }
  }
  const live = () => FakeObserver.all.filter((o) => !o.disconnected)
  function show(names, isIntersecting = true) {
    const [observer] = live()
    const records = [...observer.targets]
      .filter((el) => names.includes(el.querySelector('.name').textContent))
      .map((target) => ({ target, isIntersecting }))
    observer.callback(records, observer)
  }
  const pictures = () => wrapper.findAll('[data-test="card"] img').map((i) => i.attributes('alt'))

  beforeEach(() => {
    FakeObserver.all = []
    vi.stubGlobal('IntersectionObserver', FakeObserver)
  })
  afterEach(() => vi.unstubAllGlobals())

  it('fetches a picture only once its card comes near, and keeps it when it leaves', async () => {
    const names = ['a.jpg', 'b.mp4', 'c.jpg', 'd.mp4', 'e.jpg', 'f.mp4']
    standardHandlers({
      entries: names.map((n) => (n.endsWith('.jpg') ? image(n) : video(n, { width: 1280, height: 720 }))),
      screens: [],
    })
    ;({ wrapper } = await mountApp())
    const [observer] = live()
    const { NEAR_MARGIN } = await import('../main/nearView.js')
    expect(observer.options).toEqual({ root: wrapper.get('[data-test="grid"]').element, rootMargin: NEAR_MARGIN })
    expect(observer.targets.size).toBe(6)
    expect(pictures()).toEqual([])

    show(['a.jpg', 'b.mp4'])
    await settle()
    expect(pictures()).toEqual(['a.jpg', 'b.mp4'])
    show(['a.jpg'], false)
    show(['e.jpg'])
    await settle()
    expect(pictures()).toEqual(['a.jpg', 'b.mp4', 'e.jpg'])

    // a card that a reload adds is watched as well; the view's teardown ends the watching
    bridge.on('list_gallery', () => [image('new.jpg'), ...names.map((n) => (n.endsWith('.jpg') ? image(n) : video(n, { width: 1280, height: 720 })))])
    bridge.deliver('gallery:meta-updated', null)
    await settle()
    expect(observer.targets.size).toBe(7)
    await wrapper.get('[data-test="header-settings"]').trigger('click')
    await settle()
    expect(live()).toEqual([])
  })

  it('makes the missing thumbnails of cards near view first, and the others after them', async () => {
    const names = ['v1.mp4', 'v2.mp4', 'v3.mp4', 'v4.mp4', 'v5.mp4']
    standardHandlers({ entries: names.map((n) => video(n, { width: 1280, height: 720 }, { thumbPath: null })), screens: [] })
    const asked = []
    bridge.on('generate_thumbnail', ({ path }) => {
      const d = deferred()
      asked.push({ name: path.split('\\').pop(), d })
      return d.promise
    })
    ;({ wrapper } = await mountApp())
    expect(asked.map((a) => a.name)).toEqual(['v1.mp4'])
    show(['v4.mp4', 'v5.mp4'])
    show(['v5.mp4'], false)
    for (let i = 0; i < names.length; i++) {
      asked[i].d.resolve(`${G}\\.thumbs\\${asked[i].name}.jpg`)
      await settle()
    }
    expect(asked.map((a) => a.name)).toEqual(['v1.mp4', 'v4.mp4', 'v2.mp4', 'v3.mp4', 'v5.mp4'])
    // made, but fetched only where the card has been near
    expect(pictures()).toEqual(['v4.mp4', 'v5.mp4'])
  })
})
