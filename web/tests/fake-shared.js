// A stand-in for web/shared/ in page tests: commands are answered by handlers
// that each test installs, events are delivered by the test.

function createBridge() {
  const bridge = {
    label: 'main',
    handlers: {},
    calls: [],
    listeners: [],
    emitted: [],
    nextListenerId: 1,
    // When set, a promise that every listen answer waits for.
    listenAnswer: null,
    reset() {
      this.label = 'main'
      this.handlers = {}
      this.calls = []
      this.listeners = []
      this.emitted = []
      this.nextListenerId = 1
      this.listenAnswer = null
    },
    on(cmd, handler) {
      this.handlers[cmd] = handler
      return this
    },
    callsOf(cmd) {
      return this.calls.filter((c) => c.cmd === cmd)
    },
    names() {
      return this.calls.map((c) => c.cmd)
    },
    // Delivers an event as the native side would: target null means all windows.
    deliver(event, payload, target = null) {
      for (const l of [...this.listeners]) {
        if (l.event !== event) continue
        if (l.target === 'window' && target != null && target !== this.label) continue
        l.handler({ event, payload })
      }
    },
    listenerEvents(target) {
      return this.listeners.filter((l) => !target || l.target === target).map((l) => l.event)
    },
  }
  return bridge
}

export const bridge = (globalThis.__fakeBridge ??= createBridge())

/** A promise whose settlement the test controls. */
export function deferred() {
  let resolve
  let reject
  const promise = new Promise((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

export function invoke(cmd, args = {}) {
  bridge.calls.push({ cmd, args })
  const handler = bridge.handlers[cmd]
  if (!handler) return Promise.reject(`unexpected command ${cmd}`)
  try {
    return Promise.resolve(handler(args))
  } catch (e) {
    return Promise.reject(e)
  }
}

function register(event, handler, target) {
  bridge.calls.push({ cmd: 'event|listen', args: { event, target } })
  const entry = { id: bridge.nextListenerId++, event, handler, target }
  bridge.listeners.push(entry)
  const unlisten = async () => {
    bridge.calls.push({ cmd: 'event|unlisten', args: { event, id: entry.id } })
    bridge.listeners = bridge.listeners.filter((l) => l !== entry)
  }
  return Promise.resolve(bridge.listenAnswer).then(() => unlisten)
}

export const listen = (event, handler) => register(event, handler, 'any')
export const listenWindow = (event, handler) => register(event, handler, 'window')

export function emit(event, payload = null) {
  bridge.emitted.push({ event, payload })
  return invoke('event|emit', { event, payload })
}

export function convertFileSrc(path) {
  return 'asset://localhost/' + encodeURIComponent(path)
}

export const getVersion = () => invoke('app|version')

export const dialog = {
  open: (options = {}) => invoke('dialog|open', options),
  ask: (message, options = {}) => invoke('dialog|ask', { message, ...options }),
  message: (message, options = {}) => invoke('dialog|message', { message, ...options }),
}

export const autostart = {
  enable: () => invoke('autostart|enable'),
  disable: () => invoke('autostart|disable'),
  isEnabled: () => invoke('autostart|is_enabled'),
}

export const label = bridge.label
