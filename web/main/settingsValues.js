import { markRaw, reactive } from 'vue'
import { invoke } from '../shared/index.js'

// Values of the settings view, made afresh each time the view is built. Work
// started from a view can outlive it (a storage migration goes on after
// "返回画廊"); when such work ends it refreshes the view shown at that moment,
// which may be a newer one than the view it started from.

let shown = null

export function createSettingsValues() {
  return reactive({
    autostartOn: false,
    fullscreenPauseOn: true,
    backupDir: '',
    record: null,
    migrating: false,
    migratePercent: 0,
    tickets: markRaw({}),
  })
}

/** Marks `values` as those of the view now shown; the returned function withdraws them. */
export function showSettingsValues(values) {
  shown = values
  return () => {
    if (shown === values) shown = null
  }
}

export function shownSettingsValues() {
  return shown
}

// Only the answer to a view's latest request of a kind is kept, so an answer that
// was overtaken cannot bring back what the view showed before.
async function readLatest(values, key, cmd) {
  if (!values) return
  const ticket = (values.tickets[key] = (values.tickets[key] ?? 0) + 1)
  let answer
  try {
    answer = await invoke(cmd)
  } catch {
    return // silent: the view keeps what it shows
  }
  if (ticket === values.tickets[key]) values[key] = answer
}

export const refreshRecord = (values) => readLatest(values, 'record', 'get_settings')
export const readBackupDir = (values) => readLatest(values, 'backupDir', 'get_backup_dir')
