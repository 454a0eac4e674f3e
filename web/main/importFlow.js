import { ref } from 'vue'
import { dialog, invoke } from '../shared/index.js'
import { reloadGallery } from './ops.js'
import { errorText, setStatus, state } from './store.js'

const FILTERS = [
  { name: '全部支持', extensions: ['mp4', 'webm', 'm4v', 'jpg', 'jpeg', 'png', 'webp', 'bmp', 'gif'] },
  { name: '视频', extensions: ['mp4', 'webm', 'm4v'] },
  { name: '图片', extensions: ['jpg', 'jpeg', 'png', 'webp', 'bmp', 'gif'] },
]

function fileName(path) {
  const cut = Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/'))
  return path.slice(cut + 1)
}

// From the click on "添加素材" to the end of the run, the file dialog's time included: a
// second click starts nothing.
export const importPending = ref(false)

export async function importFiles() {
  if (state.busy || importPending.value) return
  importPending.value = true
  try {
    await pickAndImport()
  } finally {
    importPending.value = false
  }
}

async function pickAndImport() {
  let picked
  try {
    picked = await dialog.open({ multiple: true, directory: false, filters: FILTERS })
  } catch {
    // A dialog that could not be shown counts as cancelled.
    return
  }
  const paths = Array.isArray(picked) ? picked : picked ? [picked] : []
  if (paths.length === 0) return
  const before = new Set(state.entries.map((e) => e.path))

  state.busy = true
  state.importing = true
  state.importTotal = paths.length
  let imported = 0
  const failures = []
  try {
    for (let i = 1; i <= paths.length; i++) {
      const path = paths[i - 1]
      state.importCurrent = i
      state.importName = fileName(path)
      state.importPercent = 0
      setStatus(`正在导入 (${i}/${state.importTotal})…`)
      try {
        await invoke('add_wallpaper', { source: path })
        imported += 1
      } catch (e) {
        failures.push(`${path}: ${errorText(e)}`)
      }
    }
  } finally {
    state.importing = false
    state.busy = false
  }

  await reloadGallery()
  // The new files head the gallery; bring the first of them into view.
  state.revealPath = state.entries.find((e) => !before.has(e.path))?.path ?? null
  if (failures.length > 0) {
    setStatus(`导入完成，${failures.length} 个失败：${failures.join('；')}`, true)
  } else {
    setStatus(`已导入 ${imported} 个素材`)
  }
}

export function copyPercent(progress) {
  const total = Number(progress?.total) || 0
  if (total === 0) return 0
  return Math.min(100, Math.floor((Number(progress.copied) / total) * 100))
}

export function onImportProgress(progress) {
  if (!state.importing) return
  state.importPercent = copyPercent(progress)
}
