// Page side of the bridge to the native shell. The shell injects
// window.__ORISELLE_INTERNALS__ ({ label, post }) before any page script runs;
// answers and events come back through the answer() and event() functions
// installed on that same object here.

const UNAVAILABLE = 'bridge unavailable'

const pending = new Map() // call id -> { resolve, reject }
const handlers = new Map() // listener -> { event, target, handler }
let nextId = 1

function internals() {
  if (typeof window === 'undefined') return null
  const it = window.__ORISELLE_INTERNALS__
  return it && typeof it.post === 'function' ? it : null
}

function install() {
  const it = internals()
  if (!it || it.answer) return
  it.answer = (id, ok, payload) => {
    const call = pending.get(id)
    if (!call) return
    pending.delete(id)
    if (ok) call.resolve(payload)
    else call.reject(typeof payload === 'string' ? payload : String(payload))
  }
  it.event = (name, payload, target) => {
    const own = it.label
    // Copy first: a handler may unlisten (or listen) while we dispatch.
    for (const l of [...handlers.values()]) {
      if (l.event !== name) continue
      if (l.target === 'window' && target != null && target !== own) continue
      try {
        l.handler({ event: name, payload, target: target ?? null })
      } catch (e) {
        console.error(e)
      }
    }
  }
}

install()

/** The label of the window this page lives in. */
export const label = (typeof window !== 'undefined' && window.__ORISELLE_INTERNALS__?.label) || ''

/** Calls a native command; resolves with its JSON answer, rejects with its error text. */
export function invoke(cmd, args = {}) {
  const it = internals()
  if (!it) return Promise.reject(UNAVAILABLE)
  install()
  const id = nextId++
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject })
    try {
      it.post(JSON.stringify({ id, cmd, args: args ?? {} }))
    } catch (e) {
      pending.delete(id)
      reject(String(e))
    }
  })
}

// The handler is in place before the native side hears of it: the native side sends an event as
// soon as it has the listener, and that event may reach the page before the answer that names
// the listener does.
async function register(event, handler, target) {
  const key = {}
  handlers.set(key, { event, target, handler: (ev) => handler(ev) })
  let id
  try {
    id = await invoke('event|listen', { event, target })
  } catch (e) {
    handlers.delete(key)
    throw e
  }
  return async function unlisten() {
    if (!handlers.delete(key)) return
    await invoke('event|unlisten', { event, id })
  }
}

/** Listens to an event from anywhere in the application. Handlers get { event, payload }. */
export function listen(event, handler) {
  return register(event, handler, 'any')
}

/** Listens to events sent to all windows or to this page's own window. */
export function listenWindow(event, handler) {
  return register(event, handler, 'window')
}

/** Sends an event to every listener (native and pages). */
export function emit(event, payload = null) {
  return invoke('event|emit', { event, payload: payload ?? null })
}

/** Turns a local file path into a URL of the asset protocol. */
export function convertFileSrc(path) {
  return 'asset://localhost/' + encodeURIComponent(path)
}

export function getVersion() {
  return invoke('app|version')
}

/** The application's identifier ("com.morvelane.app"). */
export function getIdentifier() {
  return invoke('app|identifier')
}

// Button labels go along only when given; the shell uses its own otherwise.
function labels({ okLabel, cancelLabel }) {
  const out = {}
  if (okLabel != null) out.okLabel = String(okLabel)
  if (cancelLabel != null) out.cancelLabel = String(cancelLabel)
  return out
}

export const dialog = {
  /** Resolves with null when cancelled, else a path (a list of paths when `multiple`). */
  open({ multiple = false, directory = false, filters = [], title = null, defaultPath = null } = {}) {
    const args = { multiple: !!multiple, directory: !!directory, filters, title }
    if (defaultPath != null) args.defaultPath = String(defaultPath)
    return invoke('dialog|open', args)
  },
  /** Resolves with null when cancelled, else the path to save to. */
  save({ filters = [], title = null, defaultPath = null } = {}) {
    return invoke('dialog|save', { filters, title, defaultPath })
  },
  /** Yes / No: resolves true for Yes. */
  ask(message, { title = null, kind = 'info', ...rest } = {}) {
    return invoke('dialog|ask', { message, title, kind, ...labels(rest) })
  },
  /** OK / Cancel: resolves true for OK. */
  confirm(message, { title = null, kind = 'info', ...rest } = {}) {
    return invoke('dialog|confirm', { message, title, kind, ...labels(rest) })
  },
  message(message, { title = null, kind = 'info', ...rest } = {}) {
    return invoke('dialog|message', { message, title, kind, ...labels(rest) })
  },
}

export const opener = {
  /** Opens a mailto:, tel:, http:// or https:// URL with the system's default handler. */
  openUrl: (url) => invoke('opener|open_url', { url }),
  /** Shows an existing file or folder (an absolute path) in its folder; never opens it. */
  revealItemInDir: (path) => invoke('opener|reveal_item_in_dir', { path }),
}

// Read-only queries about a window: this page's own, or the one `label` names.
function windowQueries(label) {
  const ask = (name, args = {}) => invoke(`window|${name}`, label == null ? args : { ...args, label })
  return {
    isVisible: () => ask('is_visible'),
    /** { width, height } of the window's inside, in physical pixels. */
    innerSize: () => ask('inner_size'),
    outerSize: () => ask('outer_size'),
    /** { x, y } in physical pixels. */
    innerPosition: () => ask('inner_position'),
    outerPosition: () => ask('outer_position'),
    scaleFactor: () => ask('scale_factor'),
    title: () => ask('title'),
    theme: () => ask('theme'),
    isFullscreen: () => ask('is_fullscreen'),
    isMinimized: () => ask('is_minimized'),
    isMaximized: () => ask('is_maximized'),
    isFocused: () => ask('is_focused'),
    isDecorated: () => ask('is_decorated'),
    isResizable: () => ask('is_resizable'),
    isMaximizable: () => ask('is_maximizable'),
    isMinimizable: () => ask('is_minimizable'),
    isClosable: () => ask('is_closable'),
    isEnabled: () => ask('is_enabled'),
    isAlwaysOnTop: () => ask('is_always_on_top'),
    /** The monitor holding most of the window: { name, size, position, scaleFactor } or null. */
    currentMonitor: () => ask('current_monitor'),
  }
}

/** Read-only facts about this page's own window. */
export const currentWindow = windowQueries(null)

/** Read-only facts about the window labelled `label`. */
export const windowByLabel = (label) => windowQueries(String(label))

/** Facts of the screen, the same from every window. */
export const screen = {
  windowLabels: () => invoke('window|get_all_windows'),
  primaryMonitor: () => invoke('window|primary_monitor'),
  availableMonitors: () => invoke('window|available_monitors'),
  monitorFromPoint: (x, y) => invoke('window|monitor_from_point', { x, y }),
  /** { x, y } of the mouse pointer in physical pixels. */
  cursorPosition: () => invoke('window|cursor_position'),
}

/** Path helpers of the shell: they work on the path text alone and touch no file. */
export const path = {
  /** A base folder ('appConfig', 'appLocalData', 'home', 'temp', …) with `sub` joined to it. */
  resolveDirectory: (directory, sub = null) =>
    invoke('path|resolve_directory', sub == null ? { directory } : { directory, path: String(sub) }),
  join: (...paths) => invoke('path|join', { paths: paths.map(String) }),
  resolve: (...paths) => invoke('path|resolve', { paths: paths.map(String) }),
  normalize: (p) => invoke('path|normalize', { path: String(p) }),
  dirname: (p) => invoke('path|dirname', { path: String(p) }),
  extname: (p) => invoke('path|extname', { path: String(p) }),
  basename: (p, ext = null) => invoke('path|basename', ext == null ? { path: String(p) } : { path: String(p), ext }),
  isAbsolute: (p) => invoke('path|is_absolute', { path: String(p) }),
}

export const autostart = {
  enable: () => invoke('autostart|enable'),
  disable: () => invoke('autostart|disable'),
  isEnabled: () => invoke('autostart|is_enabled'),
}
