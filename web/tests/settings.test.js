import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { bridge, deferred } from './fake-shared.js'
import { mountApp, settingsRecord, settle, standardHandlers, statusOf } from './helpers.js'

vi.mock('../shared/index.js', () => import('./fake-shared.js'))

const QUESTION = [
  '更改存储位置会整体迁移视频与备份目录：',
  '· 需要先关闭所有屏幕的动态壁纸',
  '· 迁移期间会临时占用额外磁盘空间',
  '· 素材较多时耗时较长，过程中请勿退出应用',
  '',
  '确定继续吗？',
].join('\n')

let wrapper
let data
beforeEach(() => {
  bridge.reset()
  document.body.innerHTML = ''
  data = standardHandlers()
  bridge.on('autostart|is_enabled', () => false).on('get_backup_dir', () => 'C:\\data\\backup')
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
})

async function openSettings() {
  ;({ wrapper } = await mountApp())
  await wrapper.get('[data-test="header-settings"]').trigger('click')
  await settle()
}

const text = (sel) => wrapper.get(`[data-test="${sel}"]`).text()
const btn = (sel) => wrapper.get(`[data-test="${sel}"]`)

describe('settings view', () => {
  it('shows the default location without the clean-up part, and the about line', async () => {
    data.settings = settingsRecord({ customStorageActive: false, defaultDirsExist: true })
    const version = deferred()
    bridge.on('app|version', () => version.promise)
    await openSettings()
    expect(text('storage-dir')).toBe(data.settings.resolvedWallpapersDir)
    expect(text('storage-note')).toBe('当前使用默认位置。更改位置会整体迁移视频与备份目录，需先关闭所有屏幕的动态壁纸。')
    expect(wrapper.find('[data-test="defaults"]').exists()).toBe(false)
    expect(btn('open-backup').attributes('title')).toBe('C:\\data\\backup')
    expect(text('about-line')).toBe('Oriselle v…')
    version.resolve('0.2.6')
    await settle()
    expect(text('about-line')).toBe('Oriselle v0.2.6')
    expect(btn('fullscreen-switch').attributes('aria-checked')).toBe('true')
    expect(btn('autostart-switch').attributes('title')).toBe('点击开启开机自启')
  })

  it('shows the clean-up part for a custom location while the default folders exist', async () => {
    data.settings = settingsRecord({ customStorageActive: true, defaultDirsExist: true, storageRoot: 'E:\\Ori' })
    bridge.on('dialog|ask', () => true).on('delete_default_dirs', () => {
      data.settings.defaultDirsExist = false
      return null
    })
    await openSettings()
    expect(text('storage-note')).toBe('当前使用自定义位置。更改位置会整体迁移视频与备份目录，需先关闭所有屏幕的动态壁纸。')
    expect(text('defaults')).toContain('默认位置仍保留迁移前的旧数据，可打开查看或一键清理：' + data.settings.defaultStorageRoot)
    await btn('clean-default').trigger('click')
    await settle()
    expect(bridge.callsOf('dialog|ask')[0].args).toMatchObject({
      message: '将删除默认位置下的 wallpapers 与 backup 文件夹（不影响当前存储位置），确定？',
      title: '清理默认目录',
      kind: 'warning',
    })
    expect(statusOf(wrapper)).toEqual({ text: '默认目录已清理', error: false })
    expect(wrapper.find('[data-test="defaults"]').exists()).toBe(false)
  })

  it('a declined question opens no folder dialog; a cancelled folder dialog starts nothing', async () => {
    bridge.on('dialog|ask', () => false).on('dialog|open', () => null).on('migrate_storage', () => ({ warning: null }))
    await openSettings()
    await btn('change-storage').trigger('click')
    await settle()
    expect(bridge.callsOf('dialog|ask')[0].args).toMatchObject({ message: QUESTION, title: '更改存储位置', kind: 'warning' })
    expect(bridge.callsOf('dialog|open')).toHaveLength(0)
    bridge.on('dialog|ask', () => true)
    await btn('change-storage').trigger('click')
    await settle()
    expect(bridge.callsOf('dialog|open')[0].args).toMatchObject({ directory: true, title: '选择新的存储位置' })
    expect(bridge.callsOf('migrate_storage')).toHaveLength(0)
    expect(statusOf(wrapper).text).toBe('就绪')
  })

  it.each([
    ['change-storage', 'migrate_storage'],
    ['clean-default', 'delete_default_dirs'],
  ])('%s holds from the first click until its flow has ended', async (button, command) => {
    data.settings = settingsRecord({ customStorageActive: true, defaultDirsExist: true })
    const question = deferred()
    bridge
      .on('dialog|ask', () => question.promise)
      .on('dialog|open', () => 'E:\\new')
      .on('migrate_storage', () => ({ warning: null }))
      .on('delete_default_dirs', () => null)
    await openSettings()
    await btn(button).trigger('click')
    await settle()
    expect(btn(button).attributes('disabled')).toBeDefined()
    await btn(button).trigger('click')
    await settle()
    expect(bridge.callsOf('dialog|ask')).toHaveLength(1)
    question.resolve(true)
    await settle()
    expect(bridge.callsOf(command)).toHaveLength(1)
    expect(btn(button).attributes('disabled')).toBeUndefined()
  })

  it('migrates with progress, then reloads and shows a warning in error style', async () => {
    const run = deferred()
    bridge
      .on('dialog|ask', () => true)
      .on('dialog|open', () => 'E:\\Ori')
      .on('migrate_storage', () => run.promise)
    await openSettings()
    await btn('change-storage').trigger('click')
    await settle()
    expect(bridge.callsOf('migrate_storage')[0].args).toEqual({ newRoot: 'E:\\Ori' })
    expect(btn('change-storage').attributes('disabled')).toBeDefined()
    expect(btn('open-wallpapers').attributes('disabled')).toBeDefined()
    expect(text('migrate-note')).toBe('正在迁移 0%，过程中请勿退出应用…')
    bridge.deliver('migrate:progress', { copied: 3, total: 4 })
    await settle()
    expect(text('migrate-note')).toBe('正在迁移 75%，过程中请勿退出应用…')

    const before = { gallery: bridge.callsOf('list_gallery').length, settings: bridge.callsOf('get_settings').length, backup: bridge.callsOf('get_backup_dir').length }
    data.settings = settingsRecord({ customStorageActive: true, resolvedWallpapersDir: 'E:\\Ori\\wallpapers' })
    run.resolve({ warning: '旧目录删除失败' })
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '存储位置迁移完成。注意：旧目录删除失败', error: true })
    expect(wrapper.find('[data-test="migrate-progress"]').exists()).toBe(false)
    expect(btn('change-storage').attributes('disabled')).toBeUndefined()
    expect(bridge.callsOf('list_gallery').length).toBe(before.gallery + 1)
    expect(bridge.callsOf('get_settings').length).toBe(before.settings + 2)
    expect(bridge.callsOf('get_backup_dir').length).toBe(before.backup + 1)
    expect(text('storage-dir')).toBe('E:\\Ori\\wallpapers')
    expect(text('storage-note').startsWith('当前使用自定义位置')).toBe(true)
  })

  it('a refused migration and one without a warning', async () => {
    bridge
      .on('dialog|ask', () => true)
      .on('dialog|open', () => 'E:\\Ori')
      .on('migrate_storage', () => Promise.reject('请先关闭所有屏幕的动态壁纸'))
    await openSettings()
    await btn('change-storage').trigger('click')
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '迁移失败：请先关闭所有屏幕的动态壁纸', error: true })
    expect(btn('change-storage').attributes('disabled')).toBeUndefined()
    bridge.on('migrate_storage', () => ({ warning: null }))
    await btn('change-storage').trigger('click')
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '存储位置迁移完成', error: false })
  })

  it('a migration outliving its view reports, and the view built meanwhile shows the new location', async () => {
    const run = deferred()
    bridge
      .on('dialog|ask', () => true)
      .on('dialog|open', () => 'E:\\Ori')
      .on('migrate_storage', () => run.promise)
    await openSettings()
    await btn('change-storage').trigger('click')
    await settle()
    await btn('header-back').trigger('click')
    await settle()
    expect(bridge.listenerEvents('any')).not.toContain('migrate:progress')
    await btn('header-settings').trigger('click')
    await settle()
    expect(wrapper.find('[data-test="migrate-progress"]').exists()).toBe(false)
    expect(text('storage-note').startsWith('当前使用默认位置')).toBe(true)

    // the move is done on the native side: a custom root, the old default folders left
    data.settings = settingsRecord({
      storageRoot: 'E:\\Ori',
      resolvedWallpapersDir: 'E:\\Ori\\wallpapers',
      customStorageActive: true,
      defaultDirsExist: true,
    })
    bridge.on('get_backup_dir', () => 'E:\\Ori\\backup')
    run.resolve({ warning: null })
    await settle()
    expect(statusOf(wrapper).text).toBe('存储位置迁移完成')
    expect(text('storage-dir')).toBe('E:\\Ori\\wallpapers')
    expect(text('storage-note')).toBe('当前使用自定义位置。更改位置会整体迁移视频与备份目录，需先关闭所有屏幕的动态壁纸。')
    expect(text('defaults')).toContain(data.settings.defaultStorageRoot)
    expect(btn('open-backup').attributes('title')).toBe('E:\\Ori\\backup')
  })

  it('keeps the answer to the latest request when an older one arrives after it', async () => {
    const first = deferred()
    bridge.on('get_settings', () => first.promise)
    await openSettings()
    const { refreshRecord, shownSettingsValues } = await import('../main/settingsValues.js')
    bridge.on('get_settings', () => settingsRecord({ customStorageActive: true }))
    await refreshRecord(shownSettingsValues())
    first.resolve(settingsRecord({ customStorageActive: false }))
    await settle()
    expect(text('storage-note').startsWith('当前使用自定义位置')).toBe(true)
  })

  it('autostart: success, and a failure that reads the state back', async () => {
    bridge.on('autostart|enable', () => null).on('autostart|disable', () => Promise.reject('拒绝访问'))
    await openSettings()
    await btn('autostart-switch').trigger('click')
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '已开启开机自启', error: false })
    expect(btn('autostart-switch').attributes('aria-checked')).toBe('true')
    expect(btn('autostart-switch').attributes('title')).toBe('点击关闭开机自启')
    bridge.on('autostart|is_enabled', () => true)
    await btn('autostart-switch').trigger('click')
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '设置开机自启失败：拒绝访问', error: true })
    expect(btn('autostart-switch').attributes('aria-checked')).toBe('true')
  })

  it('full-screen pause switch and the web site button', async () => {
    data.settings = settingsRecord({ fullscreenPause: false })
    bridge.on('set_fullscreen_pause', ({ enabled }) => (enabled ? null : Promise.reject('写入设置失败')))
    bridge.on('open_url_in_browser', () => Promise.reject('没有默认浏览器'))
    await openSettings()
    expect(btn('fullscreen-switch').attributes('aria-checked')).toBe('false')
    await btn('fullscreen-switch').trigger('click')
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '全屏时将暂停壁纸', error: false })
    await btn('fullscreen-switch').trigger('click')
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '设置失败：写入设置失败', error: true })
    expect(btn('fullscreen-switch').attributes('aria-checked')).toBe('true')

    await btn('open-site').trigger('click')
    await settle()
    const url = bridge.callsOf('open_url_in_browser')[0].args.url
    expect(url.startsWith('https://')).toBe(true)
    expect(statusOf(wrapper)).toEqual({ text: '打开官网失败：没有默认浏览器', error: true })
  })
})
