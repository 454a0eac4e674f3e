import { reactive } from 'vue'

// The one observable store of the main page, shared by the frame and every view.
export const state = reactive({
  view: 'gallery',
  entries: [],
  screens: [],
  busy: false,
  status: '就绪',
  statusError: false,
  storageDir: '',
  appVersion: '',
  generating: new Set(),
  thumbFailed: new Set(),
  userPaused: false,
  importing: false,
  importCurrent: 0,
  importTotal: 0,
  importName: '',
  importPercent: 0,
})

export function setStatus(text, error = false) {
  state.status = text
  state.statusError = !!error
}

// A rejection shown to the user: the native side's text unchanged.
export function errorText(e) {
  return String(e)
}
