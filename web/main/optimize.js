import { computed, reactive } from 'vue'
import { invoke } from '../shared/index.js'
import { largestMonitor } from './format.js'
import { reloadGallery } from './ops.js'
import { clearStatusAbout, errorText, state } from './store.js'

export const RESOLUTION_OPTIONS = [
  { value: 2160, label: '4k' },
  { value: 1440, label: '2k' },
  { value: 1080, label: '1080p' },
  { value: 720, label: '720p' },
]
export const FPS_OPTIONS = [60, 30, 24]
const ORIGINAL = { value: 0, label: '原始' }

/** Size with the short side s, both sides rounded down to even; the source size for s <= 0. */
export function targetSize(meta, s) {
  if (!meta) return { width: 0, height: 0 }
  if (!(s > 0)) return { width: meta.width, height: meta.height }
  const short = meta.height > meta.width ? meta.width : meta.height
  const ratio = s / short
  return {
    width: Math.floor((meta.width * ratio) / 2) * 2,
    height: Math.floor((meta.height * ratio) / 2) * 2,
  }
}

export function resolutionChoices(meta) {
  if (!meta) return []
  const short = Math.min(meta.width, meta.height)
  return [ORIGINAL, ...RESOLUTION_OPTIONS.filter((o) => o.value < short)]
}

export function fpsChoices(srcFps) {
  if (!srcFps) return [ORIGINAL]
  return [ORIGINAL, ...FPS_OPTIONS.filter((n) => n < srcFps - 0.5).map((n) => ({ value: n, label: `${n}fps` }))]
}

export function sourceFps(meta) {
  if (!meta || !(meta.fpsDen > 0)) return 0
  return Math.round((meta.fpsNum / meta.fpsDen) * 10) / 10
}

export function decodeLoadPercent({ srcW, srcH, srcFps, targetFps, size }) {
  const source = srcW * srcH * (srcFps || 30)
  const rate = targetFps || srcFps || 30
  if (source <= 0) return 100
  return Math.max(1, Math.round(((size.width * size.height * rate) / source) * 100))
}

// State and operations of the optimize dialog; created by the gallery view and
// gone with it.
export function useOptimizeDialog() {
  const d = reactive({
    entry: null,
    phase: 'select',
    repair: false,
    srcW: 0,
    srcH: 0,
    srcFps: 0,
    targetRes: 0,
    targetFps: 0,
    percent: 0,
    error: '',
    // From the click on the start button until optimize_start has answered.
    starting: false,
  })

  const resChoices = computed(() => resolutionChoices(d.entry?.meta))
  const rateChoices = computed(() => fpsChoices(d.srcFps))
  const chosenSize = computed(() => targetSize(d.entry?.meta, d.targetRes))
  const loadPercent = computed(() =>
    decodeLoadPercent({ srcW: d.srcW, srcH: d.srcH, srcFps: d.srcFps, targetFps: d.targetFps, size: chosenSize.value }),
  )
  const monitor = computed(() => largestMonitor(state.screens))

  function openOptimizeDialog(entry, repair = false) {
    const meta = entry?.meta
    if (!meta) return
    d.entry = entry
    d.repair = !!repair
    d.srcW = meta.width
    d.srcH = meta.height
    d.srcFps = sourceFps(meta)
    d.targetRes = 0
    if (!d.repair) {
      const { width, height } = largestMonitor(state.screens)
      for (const choice of resolutionChoices(meta)) {
        if (choice.value === 0) continue
        const size = targetSize(meta, choice.value)
        if (size.width >= width && size.height >= height) {
          d.targetRes = choice.value
          break
        }
      }
    }
    d.targetFps = 0
    d.phase = 'select'
    d.percent = 0
    d.error = ''
    d.starting = false
  }

  function closeOptimizeDialog() {
    // A running job, or one being started, can only be cancelled: its result must be seen.
    if (d.phase === 'progress' || d.starting) return
    d.entry = null
  }

  async function startOptimize() {
    const entry = d.entry
    if (!entry || d.starting) return
    const size = targetSize(entry.meta, d.targetRes)
    let fpsNum = entry.meta.fpsNum
    let fpsDen = entry.meta.fpsDen
    if (d.targetFps) {
      fpsNum = d.targetFps
      fpsDen = 1
    }
    d.starting = true
    try {
      await invoke('optimize_start', {
        path: entry.path,
        targetWidth: size.width,
        targetHeight: size.height,
        fpsNum,
        fpsDen,
      })
    } catch (e) {
      if (d.entry !== entry) return
      d.error = errorText(e)
      d.phase = 'error'
      return
    } finally {
      if (d.entry === entry) d.starting = false
    }
    // A very short job may already have reported its end.
    if (d.entry === entry && d.phase === 'select') {
      d.phase = 'progress'
      d.percent = 0
    }
  }

  function cancelOptimize() {
    invoke('optimize_cancel').catch(() => {})
  }

  function onProgress(p) {
    if (d.entry && p && p.path === d.entry.path) d.percent = p.percent
  }

  function onDone(done) {
    if (!d.entry || !done || done.path !== d.entry.path) return
    if (done.ok) {
      d.phase = 'done'
      state.thumbFailed.delete(done.path)
      // A refusal of the file as it was (its keyframe risk) is untrue now.
      clearStatusAbout(done.path)
      reloadGallery()
    } else if (done.cancelled) {
      d.entry = null
    } else {
      d.error = done.error ?? '优化失败'
      d.phase = 'error'
    }
  }

  return {
    d,
    resChoices,
    rateChoices,
    chosenSize,
    loadPercent,
    monitor,
    openOptimizeDialog,
    closeOptimizeDialog,
    startOptimize,
    cancelOptimize,
    onProgress,
    onDone,
  }
}
