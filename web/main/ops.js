import { invoke } from '../shared/index.js'
import { errorText, setStatus, state } from './store.js'
import { queueMissingThumbnails } from './thumbs.js'

export { setStatus }

export async function reloadGallery() {
  let entries
  let screens
  try {
    ;[entries, screens] = await Promise.all([invoke('list_gallery'), invoke('get_screens')])
  } catch (e) {
    setStatus(`加载画廊失败：${errorText(e)}`, true)
    return
  }
  state.entries = Array.isArray(entries) ? entries : []
  state.screens = Array.isArray(screens) ? screens : []
  queueMissingThumbnails()
}

export async function loadStorageDir() {
  try {
    const settings = await invoke('get_settings')
    state.storageDir = settings.resolvedWallpapersDir
  } catch (e) {
    console.error('加载设置失败', e)
  }
}

export async function openFolder(path) {
  try {
    await invoke('open_path_in_explorer', { path })
    setStatus(`已打开目录：${path}`)
  } catch (e) {
    setStatus(`打开目录失败：${errorText(e)}`, true)
  }
}

export async function toggleUserPause() {
  const next = !state.userPaused
  try {
    await invoke('set_user_paused', { paused: next })
  } catch (e) {
    setStatus(`操作失败：${errorText(e)}`, true)
    return
  }
  state.userPaused = next
  setStatus(next ? '壁纸已暂停（画面冻结）' : '壁纸已恢复播放')
}
