import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { bridge, deferred } from './fake-shared.js'
import { menuItem, mountApp, openCardMenu, screen, settle, standardHandlers, statusOf, video } from './helpers.js'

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

describe('import', () => {
  it('imports the files one after another and lists the failures', async () => {
    standardHandlers()
    const files = ['D:\\in\\one.mp4', 'D:/in/two.png', 'D:\\in\\three.webm']
    const copies = []
    bridge.on('dialog|open', () => files)
    bridge.on('add_wallpaper', ({ source }) => {
      const d = deferred()
      copies.push({ source, d })
      return d.promise
    })
    ;({ wrapper } = await mountApp())
    const { state } = await import('../main/store.js')
    await wrapper.get('[data-test="header-add"]').trigger('click')
    await settle()

    const open = bridge.callsOf('dialog|open')[0].args
    expect(open.multiple).toBe(true)
    expect(open.title ?? null).toBe(null)
    expect(open.filters).toEqual([
      { name: '全部支持', extensions: ['mp4', 'webm', 'm4v', 'jpg', 'jpeg', 'png', 'webp', 'bmp', 'gif'] },
      { name: '视频', extensions: ['mp4', 'webm', 'm4v'] },
      { name: '图片', extensions: ['jpg', 'jpeg', 'png', 'webp', 'bmp', 'gif'] },
    ])
    expect(wrapper.get('[data-test="import-dialog"] h3').text()).toBe('正在导入素材')
    expect(wrapper.get('[data-test="import-note"]').text()).toBe('0% · 第 1 / 3 个文件')
    expect(statusOf(wrapper).text).toBe('正在导入 (1/3)…')
    expect(state.busy).toBe(true)

    bridge.deliver('import:progress', { copied: 524288, total: 1048576 })
    await settle()
    expect(wrapper.get('[data-test="import-note"]').text()).toBe('50% · 第 1 / 3 个文件')
    copies[0].d.resolve({})
    await settle()
    expect(state.importName).toBe('two.png')
    expect(state.importPercent).toBe(0)
    bridge.deliver('import:progress', { copied: 0, total: 0 })
    await settle()
    expect(state.importPercent).toBe(0)
    copies[1].d.reject('不支持的文件类型')
    await settle()
    expect(statusOf(wrapper).text).toBe('正在导入 (3/3)…')
    copies[2].d.resolve({})
    await settle()

    expect(copies.map((c) => c.source)).toEqual(files)
    expect(wrapper.find('[data-test="import-dialog"]').exists()).toBe(false)
    expect(state.busy).toBe(false)
    expect(statusOf(wrapper)).toEqual({ text: '导入完成，1 个失败：D:/in/two.png: 不支持的文件类型', error: true })
    // events after the run are ignored
    bridge.deliver('import:progress', { copied: 5, total: 10 })
    expect(state.importPercent).toBe(0)
  })

  it('a single path, a cancelled dialog and a busy page', async () => {
    standardHandlers()
    bridge.on('add_wallpaper', () => ({}))
    ;({ wrapper } = await mountApp())
    const { state } = await import('../main/store.js')
    const { importFiles } = await import('../main/importFlow.js')

    bridge.on('dialog|open', () => null)
    await importFiles()
    expect(statusOf(wrapper).text).toBe('就绪')
    expect(bridge.callsOf('add_wallpaper')).toHaveLength(0)

    bridge.on('dialog|open', () => 'D:\\a.mp4')
    await importFiles()
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '已导入 1 个素材', error: false })

    state.busy = true
    await importFiles()
    expect(bridge.callsOf('dialog|open')).toHaveLength(2)
  })
})

function optimizeFixture({ meta, screens }) {
  const entry = video('v.mp4', meta)
  standardHandlers({ entries: [entry], screens })
  return entry
}

async function openDialog(kind = '优化') {
  await openCardMenu(wrapper, 'v.mp4')
  await menuItem(wrapper, kind).trigger('click')
  return wrapper.get('[data-test="optimize-dialog"]')
}

// The drop-down lists of the dialog, as a user works them.
const chosen = (dialog, id) => dialog.get(`[data-test="${id}"] .dropdown-value`).text()
async function openList(id) {
  await wrapper.get(`[data-test="${id}"]`).trigger('click')
  await settle()
  return wrapper.get(`[data-test="${id}-list"]`)
}
async function options(id) {
  const list = await openList(id)
  const labels = list.findAll('li').map((o) => o.text().replace('✓', '').trim())
  await list.trigger('keydown', { key: 'Escape' })
  await settle()
  return labels
}
async function choose(id, label) {
  const list = await openList(id)
  await list.findAll('li').find((o) => o.text().startsWith(label)).trigger('click')
  await settle()
}

describe('optimize dialog', () => {
  it.each([
    [{ width: 3840, height: 2160 }, [screen(1, 1920, 1080)], '2k', '3840×2160 → 2560×1440'],
    [{ width: 3840, height: 2160 }, [screen(1, 3840, 2160)], '原始', null],
    [{ width: 1920, height: 1080 }, [screen(1, 1280, 720)], '720p', '1920×1080 → 1280×720'],
    [{ width: 1920, height: 1080 }, [screen(1, 1920, 1080)], '原始', null],
  ])('source %o with monitors %o opens with %s', async (meta, screens, initial, preview) => {
    optimizeFixture({ meta, screens })
    ;({ wrapper } = await mountApp())
    const dialog = await openDialog()
    expect(chosen(dialog, 'res-select')).toBe(initial)
    if (preview) expect(dialog.get('[data-test="preview"]').text()).toBe(preview)
    else expect(dialog.find('[data-test="preview"]').exists()).toBe(false)
  })

  it('shows source, monitor and the load estimate, and starts with the chosen values', async () => {
    const entry = optimizeFixture({
      meta: { width: 3840, height: 2160, fpsNum: 60, fpsDen: 1 },
      screens: [screen(1, 1920, 1080), screen(2, 1280, 1200)],
    })
    bridge.on('optimize_start', () => null).on('optimize_cancel', () => null)
    ;({ wrapper } = await mountApp())
    const dialog = await openDialog()
    expect(dialog.get('h3').text()).toBe('优化视频')
    expect(dialog.get('[data-test="source-line"]').text()).toBe('源：3840×2160 @60fps')
    expect(dialog.get('[data-test="monitor-line"]').text()).toBe('显示器最高：1920×1200')
    expect(await options('res-select')).toEqual(['原始', '2k', '1080p', '720p'])
    expect(await options('fps-select')).toEqual(['原始', '30fps', '24fps'])
    await choose('fps-select', '30fps')
    expect(chosen(dialog, 'fps-select')).toBe('30fps')
    expect(wrapper.find('[data-test="fps-select-list"]').exists()).toBe(false)
    expect(dialog.get('[data-test="load-note"]').text()).toBe('预计解码负载降至 ~22%，耗时取决于素材长度。')
    await dialog.get('[data-test="opt-start"]').trigger('click')
    await settle()
    expect(bridge.callsOf('optimize_start')[0].args).toEqual({
      path: entry.path,
      targetWidth: 2560,
      targetHeight: 1440,
      fpsNum: 30,
      fpsDen: 1,
    })
    expect(wrapper.get('[data-test="progress-note"]').text()).toBe('0% — 正在转码，可随时取消')

    // progress for another path is ignored; a click outside the panel does nothing
    bridge.deliver('transcode:progress', { path: 'D:\\other.mp4', percent: 70 })
    bridge.deliver('transcode:progress', { path: entry.path, percent: 41 })
    await settle()
    expect(wrapper.get('[data-test="progress-note"]').text()).toBe('41% — 正在转码，可随时取消')
    await wrapper.get('[data-test="optimize-layer"]').trigger('click')
    expect(wrapper.find('[data-test="optimize-dialog"]').exists()).toBe(true)

    await wrapper.get('[data-test="opt-abort"]').trigger('click')
    await settle()
    expect(bridge.callsOf('optimize_cancel')).toHaveLength(1)
    expect(wrapper.find('[data-test="progress-note"]').exists()).toBe(true)
    bridge.deliver('transcode:done', { path: 'D:\\other.mp4', ok: false, cancelled: true, error: null })
    await settle()
    expect(wrapper.find('[data-test="optimize-dialog"]').exists()).toBe(true)
    bridge.deliver('transcode:done', { path: entry.path, ok: false, cancelled: true, error: null })
    await settle()
    expect(wrapper.find('[data-test="optimize-dialog"]').exists()).toBe(false)
    expect(statusOf(wrapper).text).toBe('就绪')
  })

  it('repair keeps the source size and its own rate fraction; success reloads and retries the thumbnail', async () => {
    const risk = '编码结构异常：尾部没有关键帧'
    const entry = optimizeFixture({
      meta: { width: 3840, height: 2160, fpsNum: 60000, fpsDen: 1001, kfRisk: risk },
      screens: [screen(1, 1920, 1080)],
    })
    bridge.on('optimize_start', () => null)
    ;({ wrapper } = await mountApp())
    const { state } = await import('../main/store.js')
    state.thumbFailed.add(entry.path)
    const dialog = await openDialog('一键修复')
    expect(dialog.get('h3').text()).toBe('修复视频')
    expect(dialog.get('[data-test="repair-warning"]').text()).toBe(
      `${risk}，直接播放会在循环时冻结。 将保持原始分辨率与帧率重建编码结构，完成后即可正常应用。`,
    )
    expect(dialog.get('[data-test="source-line"]').text()).toBe('源：3840×2160 @59.9fps')
    expect(dialog.get('[data-test="load-note"]').text()).toBe('保持原画质重建编码（修复结构异常 / 降低解码负载的规格不变）。')
    expect(dialog.get('[data-test="opt-start"]').text()).toBe('开始修复')
    await dialog.get('[data-test="opt-start"]').trigger('click')
    await settle()
    expect(bridge.callsOf('optimize_start')[0].args).toEqual({
      path: entry.path,
      targetWidth: 3840,
      targetHeight: 2160,
      fpsNum: 60000,
      fpsDen: 1001,
    })
    const listsBefore = bridge.callsOf('list_gallery').length
    bridge.deliver('transcode:done', { path: entry.path, ok: true, cancelled: false, error: null })
    await settle()
    expect(wrapper.get('[data-test="done-text"]').text()).toBe('✓ 优化完成，原件已移入备份目录')
    expect(state.thumbFailed.has(entry.path)).toBe(false)
    expect(bridge.callsOf('list_gallery').length).toBe(listsBefore + 1)
    await wrapper.get('[data-test="opt-finish"]').trigger('click')
    expect(wrapper.find('[data-test="optimize-dialog"]').exists()).toBe(false)
  })

  it('shows a refused start and a failed job inside the dialog', async () => {
    const entry = optimizeFixture({ meta: { width: 1920, height: 1080 }, screens: [screen(1, 1280, 720)] })
    bridge.on('optimize_start', () => Promise.reject('已有转码任务在进行'))
    ;({ wrapper } = await mountApp())
    let dialog = await openDialog()
    await dialog.get('[data-test="opt-start"]').trigger('click')
    await settle()
    expect(wrapper.get('[data-test="error-text"]').text()).toBe('已有转码任务在进行')
    expect(statusOf(wrapper).text).toBe('就绪')
    await wrapper.get('[data-test="opt-close"]').trigger('click')

    bridge.on('optimize_start', () => null)
    dialog = await openDialog()
    await dialog.get('[data-test="opt-start"]').trigger('click')
    await settle()
    bridge.deliver('transcode:done', { path: entry.path, ok: false, cancelled: false, error: null })
    await settle()
    expect(wrapper.get('[data-test="error-text"]').text()).toBe('优化失败')
    await wrapper.get('[data-test="optimize-layer"]').trigger('click')
    expect(wrapper.find('[data-test="optimize-dialog"]').exists()).toBe(false)
  })

  it('drop-down lists work from the keyboard, and a click beside an open list only closes the list', async () => {
    optimizeFixture({ meta: { width: 3840, height: 2160, fpsNum: 60, fpsDen: 1 }, screens: [screen(1, 1920, 1080)] })
    ;({ wrapper } = await mountApp())
    const dialog = await openDialog()
    const button = dialog.get('[data-test="res-select"]')
    expect(button.attributes('aria-haspopup')).toBe('listbox')
    expect(button.attributes('aria-labelledby')).toContain(dialog.get('.dropdown-label').attributes('id'))
    expect(chosen(dialog, 'res-select')).toBe('2k')

    await button.trigger('keydown', { key: 'ArrowDown' })
    await settle()
    const list = wrapper.get('[data-test="res-select-list"]')
    expect(button.attributes('aria-expanded')).toBe('true')
    expect(list.attributes('role')).toBe('listbox')
    const active = () => list.findAll('[role="option"]').find((o) => o.classes('active'))?.text()
    expect(active()).toMatch(/^2k/) // opens on the chosen entry
    await list.trigger('keydown', { key: 'ArrowDown' })
    expect(active()).toBe('1080p')
    await list.trigger('keydown', { key: 'End' })
    expect(active()).toBe('720p')
    await list.trigger('keydown', { key: 'Enter' })
    await settle()
    expect(wrapper.find('[data-test="res-select-list"]').exists()).toBe(false)
    expect(chosen(dialog, 'res-select')).toBe('720p')
    expect(dialog.get('[data-test="preview"]').text()).toBe('3840×2160 → 1280×720')

    // Escape closes the list, not the dialog
    await button.trigger('keydown', { key: 'Enter' })
    await settle()
    await wrapper.get('[data-test="res-select-list"]').trigger('keydown', { key: 'Escape' })
    await settle()
    expect(wrapper.find('[data-test="res-select-list"]').exists()).toBe(false)
    expect(wrapper.find('[data-test="optimize-dialog"]').exists()).toBe(true)

    // a click beside the open list lands on its catch layer and leaves the dialog open
    await openList('fps-select')
    const layer = wrapper.get('.dropdown-catch')
    layer.element.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    layer.element.dispatchEvent(new MouseEvent('click', { bubbles: true }))
    await settle()
    expect(wrapper.find('[data-test="fps-select-list"]').exists()).toBe(false)
    expect(wrapper.find('[data-test="optimize-dialog"]').exists()).toBe(true)
    expect(chosen(dialog, 'fps-select')).toBe('原始')
  })

  it('Escape closes the dialog as a click outside does: not while a job runs, and not when a list took it', async () => {
    const entry = optimizeFixture({ meta: { width: 1920, height: 1080, kfRisk: '关键帧间隔过长' }, screens: [screen(1, 1280, 720)] })
    bridge.on('optimize_start', () => null)
    ;({ wrapper } = await mountApp())
    const escape = async () => {
      document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
      await settle()
    }
    const open = () => wrapper.find('[data-test="optimize-dialog"]').exists()
    for (const kind of ['优化', '一键修复']) {
      await openDialog(kind)
      await escape()
      expect(open(), kind).toBe(false)
    }

    let dialog = await openDialog()
    await openList('res-select')
    wrapper.get('[data-test="res-select-list"]').element.focus()
    await escape()
    expect(wrapper.find('[data-test="res-select-list"]').exists()).toBe(false)
    expect(open()).toBe(true)

    await dialog.get('[data-test="opt-start"]').trigger('click')
    await settle()
    expect(wrapper.find('[data-test="progress-note"]').exists()).toBe(true)
    await escape()
    expect(open()).toBe(true)
    bridge.deliver('transcode:done', { path: entry.path, ok: false, cancelled: false, error: '坏了' })
    await settle()
    await escape()
    expect(open()).toBe(false)
  })

  it('keeps the end of a job that reports before the start is answered', async () => {
    const entry = optimizeFixture({ meta: { width: 1920, height: 1080 }, screens: [] })
    const start = deferred()
    bridge.on('optimize_start', () => start.promise)
    ;({ wrapper } = await mountApp())
    const dialog = await openDialog()
    await dialog.get('[data-test="opt-start"]').trigger('click')
    bridge.deliver('transcode:done', { path: entry.path, ok: true, cancelled: false, error: null })
    start.resolve(null)
    await settle()
    expect(wrapper.find('[data-test="done-text"]').exists()).toBe(true)
  })
})

describe('one job per click', () => {
  it('the start button holds from the first click until optimize_start answers', async () => {
    const entry = optimizeFixture({ meta: { width: 1920, height: 1080 }, screens: [screen(1, 1280, 720)] })
    const answer = deferred()
    bridge.on('optimize_start', () => answer.promise).on('optimize_cancel', () => null)
    ;({ wrapper } = await mountApp())
    const dialog = await openDialog()
    const start = dialog.get('[data-test="opt-start"]')
    await start.trigger('click')
    await start.trigger('click') // the second click of a double click
    await settle()
    expect(bridge.callsOf('optimize_start')).toHaveLength(1)
    expect(start.attributes('disabled')).toBeDefined()
    expect(dialog.get('[data-test="opt-cancel"]').attributes('disabled')).toBeDefined()
    // the job being started cannot be left behind by a click beside the panel
    await wrapper.get('[data-test="optimize-layer"]').trigger('click')
    expect(wrapper.find('[data-test="optimize-dialog"]').exists()).toBe(true)

    answer.resolve(null)
    await settle()
    expect(wrapper.get('[data-test="progress-note"]').text()).toBe('0% — 正在转码，可随时取消')
    // "取消任务" now sits where "开始优化" was: the rest of a double click leaves it alone
    const abort = wrapper.get('[data-test="opt-abort"]')
    abort.element.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 2 }))
    await settle()
    expect(bridge.callsOf('optimize_cancel')).toHaveLength(0)
    abort.element.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 1 }))
    await settle()
    expect(bridge.callsOf('optimize_cancel')).toHaveLength(1)
    bridge.deliver('transcode:done', { path: entry.path, ok: false, cancelled: true, error: null })
    await settle()
    expect(wrapper.find('[data-test="optimize-dialog"]').exists()).toBe(false)
  })

  it('"添加素材" holds while its file dialog is open', async () => {
    standardHandlers()
    const picked = deferred()
    bridge.on('dialog|open', () => picked.promise).on('add_wallpaper', () => ({}))
    ;({ wrapper } = await mountApp())
    const add = wrapper.get('[data-test="header-add"]')
    await add.trigger('click')
    await settle()
    expect(add.attributes('disabled')).toBeDefined()
    const { importFiles } = await import('../main/importFlow.js')
    await Promise.race([importFiles(), settle()])
    expect(bridge.callsOf('dialog|open')).toHaveLength(1)
    picked.resolve(['D:\\in\\a.mp4'])
    await settle()
    expect(bridge.callsOf('add_wallpaper')).toHaveLength(1)
    expect(add.attributes('disabled')).toBeUndefined()
    expect(statusOf(wrapper).text).toBe('已导入 1 个素材')
  })

  it('a finished repair clears the refusal of that file, not that of another', async () => {
    const risk = '编码结构异常：尾部没有关键帧'
    const entry = optimizeFixture({ meta: { width: 1920, height: 1080, kfRisk: risk }, screens: [screen(1, 1920, 1080)] })
    bridge.on('optimize_start', () => null)
    ;({ wrapper } = await mountApp())
    const { setStatus } = await import('../main/store.js')

    const repairOnce = async () => {
      const card = wrapper.findAll('[data-test="card"]')[0]
      await card.trigger('click') // refused on the page
      await settle()
      const dialog = await openDialog('一键修复')
      await dialog.get('[data-test="opt-start"]').trigger('click')
      await settle()
    }
    await repairOnce()
    expect(statusOf(wrapper)).toEqual({ text: `「v.mp4」${risk}，已阻止应用。右键该素材选「一键修复」后再使用`, error: true })
    bridge.deliver('transcode:done', { path: entry.path, ok: true, cancelled: false, error: null })
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '就绪', error: false })
    await wrapper.get('[data-test="opt-finish"]').trigger('click')

    await repairOnce()
    setStatus('「w.mp4」另一个文件的问题', true, `${entry.path}.other`)
    bridge.deliver('transcode:done', { path: entry.path, ok: true, cancelled: false, error: null })
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '「w.mp4」另一个文件的问题', error: true })
  })
})
