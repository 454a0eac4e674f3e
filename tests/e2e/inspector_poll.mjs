// Drives the main page of a running Oriselle through WebKit's inspector server
// (WEBKIT_INSPECTOR_HTTP_SERVER): imports files by the page's own bridge, then polls the page
// for a while in one of several ways, the way a developer's tool does.
// Usage: node inspector_poll.mjs PORT FILE_LIST SECONDS MODE
//   MODE: steady (one connection), reconnect (a new connection per poll, closed at once after
//   its answer), abrupt (closed before the answer may have come), chatty (Runtime and Console
//   events on, connections closed while they flow), mixed (all of them in turn)
// Prints "imported N", "polls N, stalled M" and ends 0; ends 1 when the program stops answering.
import fs from 'node:fs'
import { createRequire } from 'node:module'

const require = createRequire(import.meta.url)
const WebSocket = require(process.env.WS_MODULE || 'ws')
const [port, listFile, seconds, mode = 'mixed'] = process.argv.slice(2)
const files = listFile ? fs.readFileSync(listFile, 'utf8').split('\n').filter(Boolean) : []
const base = `127.0.0.1:${port}`

async function socketPath() {
  const html = await (await fetch(`http://${base}/`)).text()
  const m = html.match(/index\.html<\/div>[\s\S]*?(\/socket\/\d+\/\d+\/WebPage)/)
  if (!m) throw new Error('the main page is not among the inspectable targets')
  return m[1]
}

// One connection to the page target; `send` evaluates in the page and resolves with the value.
// Gives up on `promise` after `ms` (the inspector may drop a connection's target silently).
function within(promise, ms, what) {
  let timer
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`stalled: ${what}`)), ms)
  })]).finally(() => clearTimeout(timer))
}

function connect(path, options) {
  let socket
  return within(connectNow(path, options, (ws) => { socket = ws }), 10000, 'connect').catch((error) => {
    if (socket) socket.terminate()
    throw error
  })
}

function connectNow(path, { events = false } = {}, opened) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${base}${path}`)
    opened(ws)
    let target = null
    let next = 1
    const waiting = new Map()
    const send = (method, params) =>
      new Promise((res, rej) => {
        const id = next++
        waiting.set(id, { res, rej })
        ws.send(JSON.stringify({ id: 100000 + id, method: 'Target.sendMessageToTarget',
          params: { targetId: target, message: JSON.stringify({ id, method, params }) } }))
      })
    ws.on('message', (data) => {
      if (process.env.POLL_DEBUG) console.log('<', data.toString().slice(0, 200))
      const msg = JSON.parse(data.toString())
      if (msg.method === 'Target.targetCreated' && !target) {
        target = msg.params.targetInfo.targetId
        const settle = (r) => {
          if (r.wasThrown) throw new Error(JSON.stringify(r.result))
          return r.result.value
        }
        const ready = { ws, send, evaluate: (expression, awaitPromise = false) => awaitPromise
          // The inspector awaits a promise in a command of its own.
          ? send('Runtime.evaluate', { expression }).then((r) =>
              send('Runtime.awaitPromise', { promiseObjectId: r.result.objectId, returnByValue: true })).then(settle)
          : send('Runtime.evaluate', { expression, returnByValue: true }).then(settle) }
        if (events) Promise.all([send('Runtime.enable', {}), send('Console.enable', {})]).then(() => resolve(ready), reject)
        else resolve(ready)
      } else if (msg.method === 'Target.dispatchMessageFromTarget') {
        const inner = JSON.parse(msg.params.message)
        const w = waiting.get(inner.id)
        if (w) {
          waiting.delete(inner.id)
          if (inner.error) w.rej(new Error(JSON.stringify(inner.error)))
          else w.res(inner.result)
        }
      }
    })
    ws.on('error', reject)
    ws.on('close', () => { for (const w of waiting.values()) w.rej(new Error('closed')) })
  })
}

// The page imports the files one after another through its bridge, as its import dialog does.
function importExpression(list) {
  return `(async () => {
    const it = window.__ORISELLE_INTERNALS__
    const own = it.answer
    const pending = new Map()
    it.answer = (id, ok, payload) => {
      const p = pending.get(id)
      if (p) { pending.delete(id); p(ok) } else own(id, ok, payload)
    }
    let done = 0, id = 900000
    for (const source of ${JSON.stringify(list)}) {
      const ok = await new Promise((r) => { pending.set(++id, r); it.post(JSON.stringify({ id, cmd: 'add_wallpaper', args: { source } })) })
      if (ok) done++
      await new Promise((r) => { pending.set(++id, r); it.post(JSON.stringify({ id, cmd: 'list_gallery', args: {} })) })
    }
    it.answer = own
    return done
  })()`
}

const poll = `JSON.stringify({ cards: document.querySelectorAll('img, video, [class*="card"]').length,
  text: document.body ? document.body.innerText.length : -1, href: location.href })`

const path = await socketPath()
// The inspector serves one connection to a page at a time: the import and the polls meanwhile
// share it.
const first = await connect(path, { events: true })
const watcher = first
let importing = true
const watching = (async () => {
  let n = 0
  while (importing) {
    await watcher.evaluate(poll).catch(() => {})
    n++
    await new Promise((r) => setTimeout(r, 50))
  }
  return n
})()
const imported = await first.evaluate(importExpression(files), true)
importing = false
console.log(`imported ${imported} (${await watching} polls meanwhile)`)
first.ws.close()

const end = Date.now() + Number(seconds) * 1000
const modes = ['steady', 'reconnect', 'abrupt', 'chatty']
let polls = 0
let stalls = 0
let steady = null
for (let round = 0; Date.now() < end; round++) {
  const m = mode === 'mixed' ? modes[Math.floor(round / 20) % modes.length] : mode
  try {
    if (m === 'steady') {
      steady ??= await connect(path)
      await within(steady.evaluate(poll), 10000, 'poll')
    } else {
      if (steady) { steady.ws.close(); steady = null }
      const c = await connect(path, { events: m === 'chatty' })
      const answer = c.evaluate(m === 'chatty' ? `console.log(${poll}); ${poll}` : poll)
      if (m === 'abrupt') { c.ws.terminate(); answer.catch(() => {}) } else {
        await within(answer, 10000, 'poll').finally(() => c.ws.close())
      }
    }
    polls++
  } catch (error) {
    if (String(error).includes('stalled')) {
      stalls++
      if (steady) { steady.ws.terminate(); steady = null }
    } else if (!String(error).includes('closed')) {
      // The program itself must still answer: its page list is served by the same server.
      const alive = await fetch(`http://${base}/`).then(() => true, () => false)
      console.log(`poll failed: ${error}; server ${alive ? 'answers' : 'gone'}`)
      if (!alive) process.exit(1)
    }
  }
  await new Promise((r) => setTimeout(r, 20 + (round % 5) * 20))
}
if (steady) steady.ws.close()
console.log(`polls ${polls}, stalled ${stalls}`)
process.exit(0)
