import { reactive } from 'vue'

// The one observable store of the main page, shared by the frame and every view.
export const state = reactive({
  view: 'gallery',
  entries: [],
  screens: [],
  busy: false,
  status: '就绪',
  statusError: false,
  // The gallery file the status text is about, if any: a job that changes that file may
  // make the text untrue (clearStatusAbout).
  statusPath: null,
  storageDir: '',
  appVersion: '',
  generating: new Set(),
  thumbFailed: new Set(),
  userPaused: false,
  // Whether a tray shows the program's icon; without one the page offers the quit itself.
  trayHosted: true,
  importing: false,
  importCurrent: 0,
  importTotal: 0,
  importName: '',
  importPercent: 0,
  // Set after an import: the first new card, to be brought into view.
  revealPath: null,
})

export function setStatus(text, error = false, path = null) {
  state.status = text
  state.statusError = !!error
  state.statusPath = path
}

// A finished job changed the file at `path`: an error about that file no longer holds.
export function clearStatusAbout(path) {
  if (state.statusError && state.statusPath != null && state.statusPath === path) setStatus('就绪')
}

// A rejection shown to the user: the native side's text unchanged.
export function errorText(e) {
  return String(e)
}
