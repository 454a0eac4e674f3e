import { invoke } from '../shared/index.js'
import { setStatus, state } from './store.js'

// Page-wide queue of videos waiting for a thumbnail. One generate_thumbnail
// call at a time, so a large gallery never starts many video decodes at once.
// First in, first out, except that cards near view go first.
const queue = []
let running = false
// Set by the gallery view while it is shown: waiting paths it answers true for
// (cards near view) are made first. Every path is still made in the end.
let preferred = null

export function preferThumbnails(predicate) {
  preferred = predicate
  return () => {
    if (preferred === predicate) preferred = null
  }
}

function takeNext() {
  const i = preferred ? queue.findIndex(preferred) : -1
  return i > 0 ? queue.splice(i, 1)[0] : queue.shift()
}

function findEntry(path) {
  return state.entries.find((e) => e.path === path)
}

export function queueMissingThumbnails() {
  for (const entry of state.entries) {
    const path = entry.path
    if (entry.thumbPath) continue
    if (state.thumbFailed.has(path) || queue.includes(path) || state.generating.has(path)) continue
    queue.push(path)
  }
  runThumbnailQueue()
}

export async function runThumbnailQueue() {
  if (running) return
  running = true
  try {
    while (queue.length > 0) {
      const path = takeNext()
      const entry = findEntry(path)
      if (!entry || entry.thumbPath) continue
      state.generating.add(path)
      try {
        const thumb = await invoke('generate_thumbnail', { path })
        // A reload may have replaced the entry objects meanwhile.
        const current = findEntry(path) ?? entry
        current.thumbPath = thumb
      } catch {
        state.thumbFailed.add(path)
      } finally {
        state.generating.delete(path)
      }
    }
  } finally {
    running = false
  }
}

export function regenerateThumbnail(path) {
  if (state.generating.has(path)) {
    setStatus('该封面正在生成中，请稍候')
    return
  }
  const entry = findEntry(path)
  if (entry) entry.thumbPath = null
  state.thumbFailed.delete(path)
  if (!queue.includes(path)) queue.push(path)
  runThumbnailQueue()
}
