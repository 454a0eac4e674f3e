import { reactive } from 'vue'
import { invoke } from '../shared/index.js'
import { screenDisplayName } from './format.js'
import { reloadGallery } from './ops.js'
import { errorText, setStatus, state } from './store.js'

// These operations belong to the page: one still running when the gallery view
// is torn down completes and reports all the same.

export async function applyEntry(entry, label = null) {
  if (state.busy) return
  const risk = entry.meta?.kfRisk
  if (risk) {
    setStatus(`「${entry.name}」${risk}，已阻止应用。右键该素材选「一键修复」后再使用`, true, entry.path)
    return
  }
  state.busy = true
  try {
    await invoke('set_wallpaper_on', { path: entry.path, label: label ?? null })
    await reloadGallery()
    let target = '全部屏幕'
    if (label != null) {
      const screen = state.screens.find((s) => s.label === label)
      target = screenDisplayName(screen ? screen.name : label)
    }
    setStatus(`已将「${entry.name}」应用到 ${target}`)
  } catch (e) {
    setStatus(`设置失败：${errorText(e)}`, true, entry.path)
  } finally {
    state.busy = false
  }
}

async function clearOn(label, done) {
  try {
    await invoke('unset_wallpaper_on', { label })
  } catch (e) {
    setStatus(`清除失败：${errorText(e)}`, true)
    return
  }
  await reloadGallery()
  setStatus(done)
}

export function clearScreen(label) {
  return clearOn(label, '已恢复该屏幕的静态壁纸')
}

export function clearAllScreens() {
  return clearOn(null, '已恢复所有屏幕的静态壁纸')
}

// Paths whose removal has been asked for and not answered yet: one removal per file.
export const removing = reactive(new Set())

export async function removeEntry(entry) {
  const path = entry.path
  if (removing.has(path)) return
  removing.add(path)
  try {
    await invoke('remove_wallpaper', { path })
  } catch (e) {
    setStatus(`移除失败：${errorText(e)}`, true, path)
    return
  } finally {
    removing.delete(path)
  }
  await reloadGallery()
  setStatus(`已移除「${entry.name}」`)
}
