import { vi } from 'vitest'
import { DOMWrapper, flushPromises, mount } from '@vue/test-utils'
import { bridge } from './fake-shared.js'

export const G = 'C:\\Users\\u\\AppData\\Local\\com.morvelane.app\\wallpapers'

export function video(name, meta, extra = {}) {
  const item = {
    name,
    path: `${G}\\${name}`,
    kind: 'video',
    sizeBytes: 5 * 1048576,
    modifiedMs: 1700000000000,
    thumbPath: `${G}\\.thumbs\\${name}.jpg`,
    ...extra,
  }
  if (meta) item.meta = { fpsNum: 30, fpsDen: 1, durationMs: 15000, ...meta }
  return item
}

export function image(name, extra = {}) {
  const path = `${G}\\${name}`
  return { name, path, kind: 'image', sizeBytes: 204800, modifiedMs: 1700000000000, thumbPath: path, ...extra }
}

export function screen(n, width, height, wallpaperPath = null) {
  return { label: `wallpaper-DISPLAY${n}`, name: `\\\\.\\DISPLAY${n}`, width, height, wallpaperPath }
}

export const settingsRecord = (over = {}) => ({
  fullscreenPause: true,
  wallpaperAssignments: {},
  storageRoot: null,
  resolvedWallpapersDir: G,
  defaultStorageRoot: 'C:\\Users\\u\\AppData\\Local\\com.morvelane.app',
  defaultDirsExist: true,
  customStorageActive: false,
  ...over,
})

/** Installs answers for everything the main page asks at start-up. */
export function standardHandlers({ entries = [], screens = [], settings = settingsRecord() } = {}) {
  const data = { entries, screens, settings }
  bridge
    .on('list_gallery', () => structuredClone(data.entries))
    .on('get_screens', () => structuredClone(data.screens))
    .on('get_settings', () => structuredClone(data.settings))
    .on('app|version', () => '0.2.6')
    .on('get_user_paused', () => false)
    .on('get_tray_hosted', () => true)
    .on('get_last_attach_error', () => null)
    .on('generate_thumbnail', ({ path }) => `${path}.jpg`)
  return data
}

export async function settle(rounds = 6) {
  for (let i = 0; i < rounds; i++) await flushPromises()
}

/** Mounts a fresh main page (fresh store and queue) and waits for its start-up. */
export async function mountApp() {
  vi.resetModules()
  const { default: App } = await import('../main/App.vue')
  const store = await import('../main/store.js')
  const mounted = mount(App, { attachTo: document.body })
  await settle()
  return { wrapper: wholePage(mounted), state: store.state }
}

// The dialogs and menus are drawn at the end of <body>, outside the app's own element:
// look things up in the whole page.
function wholePage(mounted) {
  const body = new DOMWrapper(document.body)
  return new Proxy(mounted, {
    get(target, key) {
      if (key === 'get' || key === 'find' || key === 'findAll' || key === 'html') {
        return body[key].bind(body)
      }
      const value = Reflect.get(target, key)
      return typeof value === 'function' ? value.bind(target) : value
    },
  })
}

export function statusOf(wrapper) {
  const el = wrapper.get('[data-test="status"]')
  return { text: el.text(), error: el.classes().includes('error') }
}

export function cardFor(wrapper, name) {
  return wrapper.findAll('[data-test="card"]').find((c) => c.get('.name').text() === name)
}

export async function openCardMenu(wrapper, name, x = 100, y = 100) {
  await cardFor(wrapper, name).trigger('contextmenu', { clientX: x, clientY: y })
  return wrapper.get('[data-test="card-menu"]')
}

export function menuItem(wrapper, text) {
  return wrapper
    .get('[data-test="card-menu"]')
    .findAll('button')
    .find((b) => b.text().startsWith(text))
}
