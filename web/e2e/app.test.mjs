// End-to-end run of the built pages in headless Chromium, served with the
// program's content security policy, against a scripted native side.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import http from 'node:http'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = path.dirname(fileURLToPath(import.meta.url))
const dist = path.resolve(here, '..', 'dist')
const fakeNative = fs.readFileSync(path.join(here, 'fake-native.js'), 'utf8')

const ASSET = "'self' asset: http://asset.localhost https://asset.localhost"
const CSP = [
  "default-src 'self'",
  `img-src ${ASSET}`,
  `media-src ${ASSET}`,
  "style-src 'self' 'unsafe-inline'",
  "connect-src 'self' ipc: http://ipc.localhost",
].join('; ')

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
}

function serve() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1')
    const rel = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html'
    const file = path.resolve(dist, rel)
    if (!file.startsWith(dist + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end()
      return
    }
    const ext = path.extname(file)
    const headers = { 'Content-Type': TYPES[ext] ?? 'application/octet-stream' }
    if (ext === '.html') headers['Content-Security-Policy'] = CSP
    res.writeHead(200, headers)
    fs.createReadStream(file).pipe(res)
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

let server
let base
let context
let profile
const problems = []

async function newPage(pathname) {
  const page = await context.newPage()
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))
  page.on('console', (m) => {
    if (/Content Security Policy|Refused to/i.test(m.text())) problems.push(`csp: ${m.text()}`)
  })
  await page.goto(base + pathname)
  return page
}

const status = (page) => page.locator('[data-test="status"]')
const card = (page, name) => page.locator('[data-test="card"]', { has: page.locator('.name', { hasText: name }) })
const menuItem = (page, text) => page.locator('[data-test="card-menu"] button', { hasText: text })
const fake = (page, fn, arg) => page.evaluate(fn, arg)

async function expectText(locator, text) {
  await locator.waitFor()
  for (let i = 0; i < 100; i++) {
    if ((await locator.innerText()).trim() === text) return
    await new Promise((r) => setTimeout(r, 20))
  }
  assert.equal((await locator.innerText()).trim(), text)
}

before(async () => {
  assert.ok(fs.existsSync(path.join(dist, 'index.html')), 'run the build first')
  server = await serve()
  base = `http://127.0.0.1:${server.address().port}`
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'oriselle-e2e-'))
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1100, height: 720 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
    ],
  })
  await context.addInitScript({ content: fakeNative })
})

after(async () => {
  await context?.close()
  await new Promise((r) => server?.close(r) ?? r())
  if (profile) fs.rmSync(profile, { recursive: true, force: true })
  assert.deepEqual(problems, [])
})

describe('main page', () => {
  it('opens the gallery with its cards and screen chips', async () => {
    const page = await newPage('/index.html')
    assert.equal(await page.title(), 'Oriselle')
    await expectText(page.locator('h1'), 'Oriselle')
    await expectText(page.locator('.subtitle'), '点击封面应用到全部屏幕，右键卡片可指定单屏')
    await card(page, 'c.jpg').waitFor()
    assert.equal(await page.locator('[data-test="card"]').count(), 3)
    assert.deepEqual(await page.locator('[data-test="chip"] .chip-name').allInnerTexts(), ['显示器 1', '显示器 2'])
    await expectText(card(page, 'big.mp4').locator('[data-test="size-tag"]'), '3840×2160 · 60fps')
    await expectText(card(page, 'big.mp4').locator('.meta-line > span').first(), '1.50 GB')
    // the thumbnail queue worked the videos off
    await page.waitForFunction(() => window.__fake.calls('generate_thumbnail').length === 2)
    await expectText(status(page), '就绪')
    const layout = await card(page, 'a.mp4').evaluate((el) => {
      const s = getComputedStyle(el)
      return [s.contentVisibility, s.containIntrinsicSize]
    })
    assert.equal(layout[0], 'auto')
    assert.match(layout[1], /^(auto )?320px (auto )?232px$/)
    await page.close()
  })

  it('applies to one screen from the card menu and removes with two clicks', async () => {
    const page = await newPage('/index.html')
    await card(page, 'a.mp4').waitFor()
    await card(page, 'a.mp4').click({ button: 'right' })
    assert.deepEqual(await page.locator('[data-test="card-menu"] button').allInnerTexts(), [
      '应用到全部屏幕',
      '应用到 显示器 1',
      '应用到 显示器 2',
      '重新生成封面',
      '优化',
      '移除',
    ])
    assert.equal(await page.locator('[data-test="page-menu"]').count(), 0)
    await menuItem(page, '应用到 显示器 2').click()
    await expectText(status(page), '已将「a.mp4」应用到 显示器 2')
    assert.deepEqual(await fake(page, () => window.__fake.calls('set_wallpaper_on')), [
      { path: 'C:\\Users\\u\\AppData\\Local\\com.morvelane.app\\wallpapers\\a.mp4', label: 'wallpaper-DISPLAY2' },
    ])
    await expectText(card(page, 'a.mp4').locator('[data-test="badge"]'), '使用中 ×1')
    assert.equal(await page.locator('[data-test="chip"].active').count(), 1)

    await card(page, 'c.jpg').click({ button: 'right' })
    await menuItem(page, '移除').click()
    await expectText(page.locator('[data-test="remove"]'), '再点一次确认移除')
    await page.locator('[data-test="remove"]').click()
    await expectText(status(page), '已移除「c.jpg」')
    await page.waitForFunction(() => document.querySelectorAll('[data-test="card"]').length === 2)
    assert.equal(await page.locator('[data-test="card-menu"]').count(), 0)
    await page.close()
  })

  it('runs the optimize dialog to the end', async () => {
    const page = await newPage('/index.html')
    await card(page, 'big.mp4').waitFor()
    await card(page, 'big.mp4').click({ button: 'right' })
    await menuItem(page, '优化').click()
    const dialog = page.locator('[data-test="optimize-dialog"]')
    await expectText(dialog.locator('h3'), '优化视频')
    await expectText(dialog.locator('[data-test="source-line"]'), '源：3840×2160 @60fps')
    await expectText(dialog.locator('[data-test="monitor-line"]'), '显示器最高：2560×1440')
    await expectText(dialog.locator('[data-test="res-select"]'), '2k')
    await expectText(dialog.locator('[data-test="preview"]'), '3840×2160 → 2560×1440')
    await dialog.locator('[data-test="fps-select"]').click()
    await page.locator('[data-test="fps-select-list"] [role="option"]', { hasText: '30fps' }).click()
    await expectText(dialog.locator('[data-test="load-note"]'), '预计解码负载降至 ~22%，耗时取决于素材长度。')
    await dialog.locator('[data-test="opt-start"]').click()
    await expectText(dialog.locator('[data-test="progress-note"]'), '0% — 正在转码，可随时取消')
    const started = await fake(page, () => window.__fake.calls('optimize_start'))
    assert.deepEqual(started, [
      {
        path: 'C:\\Users\\u\\AppData\\Local\\com.morvelane.app\\wallpapers\\big.mp4',
        targetWidth: 2560,
        targetHeight: 1440,
        fpsNum: 30,
        fpsDen: 1,
      },
    ])
    const p = started[0].path
    await fake(page, (p) => window.__fake.deliver('transcode:progress', { path: p, percent: 57 }, 'main'), p)
    await expectText(dialog.locator('[data-test="progress-note"]'), '57% — 正在转码，可随时取消')
    // a click beside the panel does nothing while the job runs
    await page.mouse.click(5, 5)
    assert.equal(await dialog.count(), 1)
    await fake(page, (p) => window.__fake.deliver('transcode:done', { path: p, ok: true, cancelled: false, error: null }, null), p)
    await expectText(dialog.locator('[data-test="done-text"]'), '✓ 优化完成，原件已移入备份目录')
    await dialog.locator('[data-test="opt-finish"]').click()
    assert.equal(await dialog.count(), 0)
    await page.close()
  })

  it('switches to settings and back, and offers the page menu', async () => {
    const page = await newPage('/index.html')
    await card(page, 'a.mp4').waitFor()
    await page.locator('[data-test="header-settings"]').click()
    await expectText(page.locator('h1'), '设置')
    await expectText(page.locator('.subtitle'), '存储位置与偏好设置')
    await expectText(page.locator('[data-test="about-line"]'), 'Oriselle v0.2.6')
    assert.deepEqual(await page.locator('.settings-view h4').allInnerTexts(), ['存储位置', '开机自启', '全屏时暂停壁纸', '关于'])
    await expectText(
      page.locator('[data-test="storage-note"]'),
      '当前使用默认位置。更改位置会整体迁移视频与备份目录，需先关闭所有屏幕的动态壁纸。',
    )
    assert.equal(await page.locator('[data-test="autostart-switch"]').getAttribute('aria-checked'), 'false')
    assert.equal(await page.locator('[data-test="fullscreen-switch"]').getAttribute('aria-checked'), 'true')
    assert.equal(await page.locator('[data-test="card"]').count(), 0)

    await page.locator('.header').click({ button: 'right', position: { x: 5, y: 5 } })
    assert.deepEqual(await page.locator('[data-test="page-menu"] button').allInnerTexts(), ['暂停壁纸', '刷新', '复制'])
    assert.equal(await page.locator('[data-test="menu-copy"]').isDisabled(), true)
    assert.equal(await page.locator('[data-test="menu-copy"]').evaluate((el) => getComputedStyle(el).cursor), 'wait')
    await page.locator('[data-test="page-menu-layer"]').click({ position: { x: 1000, y: 600 } })

    await page.locator('[data-test="header-back"]').click()
    await expectText(page.locator('h1'), 'Oriselle')
    await card(page, 'a.mp4').waitFor()
    assert.equal(await page.locator('.settings-view').count(), 0)
    await page.close()
  })
})

describe('status line', () => {
  const RISK = '编码结构异常：片尾约 3 秒没有关键帧'
  const cases = [
    {
      what: 'the keyframe-risk refusal',
      async run(page) {
        await fake(page, (risk) => {
          Object.assign(window.__fake.state.entries[0], { name: '海边日落航拍-2024夏.mp4' })
          window.__fake.state.entries[0].meta.kfRisk = risk
          window.__fake.deliver('gallery:meta-updated', null)
        }, RISK)
        await card(page, '海边日落航拍-2024夏.mp4').locator('[data-test="risk-tag"]').waitFor()
        await card(page, '海边日落航拍-2024夏.mp4').click()
      },
      text: `「海边日落航拍-2024夏.mp4」${RISK}，已阻止应用。右键该素材选「一键修复」后再使用`,
    },
    {
      what: 'an import summary listing the failed paths',
      async run(page) {
        await fake(page, () => {
          window.__fake.state.picked = ['D:\\素材\\夏天的海边日落-4k-60fps.mp4', 'D:\\素材\\城市夜景延时摄影-完整版.mp4']
        })
        await page.locator('[data-test="header-add"]').click()
      },
      text: '导入完成，2 个失败：D:\\素材\\夏天的海边日落-4k-60fps.mp4: 复制素材失败: 磁盘空间不足 (os error 28)；D:\\素材\\城市夜景延时摄影-完整版.mp4: 复制素材失败: 磁盘空间不足 (os error 28)',
    },
  ]

  for (const c of cases) {
    it(`lets the whole of ${c.what} be read in a 700×500 window`, async () => {
      const page = await newPage('/index.html')
      await page.setViewportSize({ width: 700, height: 500 })
      await card(page, 'a.mp4').waitFor()
      const gridBefore = await page.locator('[data-test="grid"]').boundingBox()
      await c.run(page)
      await expectText(status(page), c.text)
      await page.waitForFunction((t) => document.querySelector('[data-test="status"]').title === t, c.text)
      // too long for the line, which keeps its one-line height
      assert.equal(await status(page).evaluate((el) => el.scrollWidth > el.clientWidth), true)
      assert.deepEqual(await page.locator('[data-test="grid"]').boundingBox(), gridBefore)

      await page.locator('[data-test="status-toggle"]').click()
      const full = page.locator('[data-test="status-full"]')
      await expectText(full, c.text)
      const box = await full.boundingBox()
      assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= 700 && box.y + box.height <= 500, JSON.stringify(box))
      assert.equal(await full.evaluate((el) => el.scrollHeight <= el.clientHeight && el.scrollWidth <= el.clientWidth), true)
      assert.deepEqual(await page.locator('[data-test="grid"]').boundingBox(), gridBefore)
      await page.keyboard.press('Escape')
      assert.equal(await full.count(), 0)
      await page.close()
    })
  }
})

describe('settings', () => {
  it('a view rebuilt during a migration shows the new location once it ends', async () => {
    const page = await newPage('/index.html')
    await card(page, 'a.mp4').waitFor()
    await fake(page, () => {
      window.__fake.state.picked = 'E:\\Ori'
    })
    await page.locator('[data-test="header-settings"]').click()
    await page.locator('[data-test="change-storage"]').click()
    await page.locator('[data-test="migrate-progress"]').waitFor()
    await page.waitForFunction(() => window.__fake.calls('migrate_storage').length === 1)
    await page.locator('[data-test="header-back"]').click()
    await card(page, 'a.mp4').waitFor()
    await page.locator('[data-test="header-settings"]').click()
    const note = page.locator('[data-test="storage-note"]')
    await expectText(note, '当前使用默认位置。更改位置会整体迁移视频与备份目录，需先关闭所有屏幕的动态壁纸。')
    assert.equal(await page.locator('[data-test="migrate-progress"]').count(), 0)

    await fake(page, () => window.__fake.release('migrate_storage'))
    await expectText(status(page), '存储位置迁移完成')
    await expectText(page.locator('[data-test="storage-dir"]'), 'E:\\Ori\\wallpapers')
    await expectText(note, '当前使用自定义位置。更改位置会整体迁移视频与备份目录，需先关闭所有屏幕的动态壁纸。')
    await page.locator('[data-test="defaults"]').waitFor()
    assert.equal(await page.locator('[data-test="open-backup"]').getAttribute('title'), 'E:\\Ori\\backup')
    await page.close()
  })
})

describe('optimize dialog drop-down lists', () => {
  const luminance = (css) => {
    const [r, g, b] = css.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number)
    return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255
  }

  it('open dark, as wide as their buttons, inside the window, and work by mouse and keys', async () => {
    const page = await newPage('/index.html')
    await page.setViewportSize({ width: 700, height: 500 })
    await card(page, 'big.mp4').waitFor()
    await card(page, 'big.mp4').click({ button: 'right' })
    await menuItem(page, '优化').click()
    const dialog = page.locator('[data-test="optimize-dialog"]')
    const res = dialog.locator('[data-test="res-select"]')
    const fps = dialog.locator('[data-test="fps-select"]')
    assert.equal((await res.boundingBox()).width, (await fps.boundingBox()).width)

    for (const [button, id] of [[res, 'res-select'], [fps, 'fps-select']]) {
      await button.click()
      const list = page.locator(`[data-test="${id}-list"]`)
      await list.waitFor()
      const look = await list.evaluate((el) => {
        const option = el.querySelector('[role="option"]:not([aria-selected="true"])')
        return { back: getComputedStyle(el).backgroundColor, text: getComputedStyle(option).color }
      })
      assert.ok(luminance(look.back) < 0.15, look.back)
      assert.ok(luminance(look.text) > 0.7, look.text)
      const [b, l] = [await button.boundingBox(), await list.boundingBox()]
      assert.equal(l.width, b.width)
      assert.ok(l.y >= 0 && l.y + l.height <= 500, JSON.stringify(l))
      // a click beside the open list closes the list and leaves the dialog open
      await page.mouse.click(5, 5)
      assert.equal(await list.count(), 0)
      assert.equal(await dialog.count(), 1)
    }

    await res.click()
    await page.locator('[data-test="res-select-list"] [role="option"]', { hasText: '1080p' }).click()
    await expectText(dialog.locator('[data-test="preview"]'), '3840×2160 → 1920×1080')
    await fps.focus()
    await page.keyboard.press('ArrowDown')
    await page.locator('[data-test="fps-select-list"]').waitFor()
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Enter')
    await expectText(fps, '30fps')
    assert.equal(await page.locator('[data-test="fps-select-list"]').count(), 0)
    await page.close()
  })
})

describe('thumbnails of a large gallery', () => {
  // What the page has asked the engine to fetch: cards with an <img src>.
  const fetched = (page) =>
    page.locator('[data-test="card"]').evaluateAll((cards) => cards.filter((c) => c.querySelector('img[src]')).map((c) => c.querySelector('.name').textContent))
  // Cards wholly within, and wholly beyond, the grid's visible area widened by the margin.
  const bands = (page, margin) =>
    page.locator('[data-test="grid"]').evaluate((grid, margin) => {
      const view = grid.getBoundingClientRect()
      const near = []
      const far = []
      for (const c of grid.querySelectorAll('[data-test="card"]')) {
        const r = c.getBoundingClientRect()
        const name = c.querySelector('.name').textContent
        if (r.top >= view.top - margin + 1 && r.bottom <= view.bottom + margin - 1) near.push(name)
        else if (r.top > view.bottom + margin + 1 || r.bottom < view.top - margin - 1) far.push(name)
      }
      return { near, far }
    }, margin)

  it('fetches only the cards near view, and more as the grid scrolls', async () => {
    const page = await newPage('/index.html?items=500')
    await page.locator('[data-test="card"]').nth(499).waitFor({ state: 'attached' })
    // every missing thumbnail is still made, one at a time
    await page.waitForFunction(
      () => window.__fake.calls('generate_thumbnail').length === window.__fake.state.entries.filter((e) => e.kind === 'video').length,
      null,
      { timeout: 30000 },
    )
    // Near cards are fetched; far ones are not, unless they were near before.
    const check = async (before = new Set()) => {
      const { near, far } = await bands(page, 320)
      for (let i = 0; i < 100; i++) {
        const got = new Set(await fetched(page))
        if (near.every((n) => got.has(n))) break
        await new Promise((r) => setTimeout(r, 20))
      }
      const got = new Set(await fetched(page))
      assert.deepEqual(near.filter((n) => !got.has(n)), [])
      assert.deepEqual(far.filter((n) => got.has(n) && !before.has(n)), [])
      return got
    }
    const first = await check()
    assert.ok(first.size > 0 && first.size < 60, `${first.size} fetched`)

    await page.locator('[data-test="grid"]').evaluate((g) => {
      g.scrollTop = g.scrollHeight
    })
    await page.waitForFunction(() => document.querySelector('[data-test="card"]:last-child img[src]'))
    const later = await check(first)
    assert.ok(!later.has('item-250.jpg'), 'a card never scrolled past stays unfetched')
    assert.ok([...first].every((n) => later.has(n)), 'what was fetched stays')
    assert.ok(later.size < 120, `${later.size} fetched`)
    await page.close()
  })
})

describe('import', () => {
  it('"刷新" from the page menu during an import drops the dialog', async () => {
    const page = await newPage('/index.html')
    await card(page, 'a.mp4').waitFor()
    await fake(page, () => {
      window.__fake.state.picked = ['D:\\in\\x.mp4']
    })
    await page.locator('[data-test="header-add"]').click()
    await expectText(page.locator('[data-test="import-note"]'), '0% · 第 1 / 1 个文件')
    await expectText(status(page), '正在导入 (1/1)…')
    await page.locator('[data-test="import-dialog"]').click({ button: 'right', position: { x: 30, y: 30 } })
    // the click fails unless the menu lies above the dialog's dimming layer
    await Promise.all([page.waitForEvent('load'), page.locator('[data-test="menu-refresh"]').click({ timeout: 3000 })])
    await card(page, 'a.mp4').waitFor()
    await expectText(status(page), '就绪')
    assert.equal(await page.locator('[data-test="import-dialog"]').count(), 0)
    await page.close()
  })
})

describe('wallpaper page', () => {
  it('shows its media filling the window and reports its layout', async () => {
    const page = await newPage('/wallpaper.html')
    assert.equal(await page.title(), 'Morvelane Wallpaper')
    await page.locator('video.video').waitFor({ state: 'attached' })
    await page.waitForFunction(() => window.__fake.state.emitted.some((e) => e.payload.mode === 'video'))
    const emitted = await fake(page, () => window.__fake.state.emitted)
    // The fake serves no video file: the page says so, beside its layout reports.
    assert.ok(emitted.every((r) => ['wallpaper:debug', 'wallpaper:media-error'].includes(r.event)))
    const reports = emitted.filter((r) => r.event === 'wallpaper:debug')
    assert.deepEqual(Object.keys(reports[0].payload), ['label', 'viewport', 'videoRect', 'intrinsic', 'mode'])
    assert.equal(reports[0].payload.mode, 'empty')
    const last = reports.at(-1).payload
    assert.equal(last.label, 'wallpaper-DISPLAY1')
    assert.equal(last.viewport, '1100x720@1')
    assert.equal(last.videoRect, '0,0 1100x720')
    const fill = await page.locator('video').evaluate((v) => [getComputedStyle(v).objectFit, v.muted, v.loop])
    assert.deepEqual(fill, ['cover', true, true])

    await fake(page, () => window.__fake.deliver('wallpaper:set-image', 'C:\\w\\p.png', 'wallpaper-DISPLAY1'))
    await page.locator('img.video').waitFor({ state: 'attached' })
    assert.equal(await page.locator('video').count(), 0)
    await fake(page, () => window.__fake.deliver('wallpaper:clear', null, null))
    await page.waitForFunction(() => document.querySelector('.wallpaper').children.length === 0)
    await page.close()
  })
})

// ---- modal layers, keys, one job per click ----

const G = 'C:\\Users\\u\\AppData\\Local\\com.morvelane.app\\wallpapers'
const RISK = '编码结构异常：片尾约 3 秒没有关键帧'

// Adds entries to the fake gallery and has the page reload it.
async function addEntries(page, entries) {
  await fake(page, (entries) => {
    window.__fake.state.entries.unshift(...entries)
    window.__fake.deliver('gallery:meta-updated', null)
  }, entries)
  for (const e of entries) await card(page, e.name).waitFor()
}

const riskyEntry = {
  name: 'risky.mp4',
  path: `${G}\\risky.mp4`,
  kind: 'video',
  sizeBytes: 1048576,
  modifiedMs: 10,
  thumbPath: null,
  meta: { width: 1280, height: 720, fpsNum: 30, fpsDen: 1, durationMs: 4000, kfRisk: RISK },
}
const unreadableEntry = {
  name: 'broken.mp4',
  path: `${G}\\broken.mp4`,
  kind: 'video',
  sizeBytes: 204800,
  modifiedMs: 9,
  thumbPath: null,
  probeError: '打开视频失败: Invalid data found when processing input',
}

// The data-test name (or tag) of the focused element, and whether it lies in `layer`.
const focused = (page, layer) =>
  page.evaluate((layer) => {
    const el = document.activeElement
    return { name: el?.dataset?.test ?? el?.tagName, inside: !!el?.closest(layer) }
  }, layer)

async function tabRound(page, layer, key, presses) {
  const seen = []
  for (let i = 0; i < presses; i++) {
    await page.keyboard.press(key)
    const f = await focused(page, layer)
    assert.ok(f.inside, `${key} #${i + 1} left ${layer} for ${f.name}`)
    seen.push(f.name)
  }
  return seen
}

describe('modal layers', () => {
  const layers = [
    {
      what: 'the optimize dialog',
      layer: '[data-test="optimize-layer"]',
      async open(page) {
        await card(page, 'big.mp4').click({ button: 'right' })
        await menuItem(page, '优化').click()
      },
      order: ['res-select', 'fps-select', 'opt-cancel', 'opt-start'],
    },
    {
      what: 'the card menu',
      layer: '[data-test="card-menu-layer"]',
      open: (page) => card(page, 'c.jpg').click({ button: 'right' }),
      order: ['apply-all', 'apply-screen', 'apply-screen', 'remove'],
    },
    {
      what: 'the page menu',
      layer: '[data-test="page-menu-layer"]',
      open: (page) => page.locator('.header').click({ button: 'right', position: { x: 5, y: 5 } }),
      order: ['menu-pause', 'menu-refresh'],
    },
    {
      what: 'the import dialog',
      layer: '[data-test="import-dialog"]',
      async open(page) {
        await fake(page, () => {
          window.__fake.state.picked = ['D:\\in\\slow.mp4']
        })
        await page.locator('[data-test="header-add"]').click()
      },
      order: ['import-dialog'],
    },
  ]

  for (const l of layers) {
    it(`${l.what}: focus starts inside, Tab and Shift+Tab go round inside, the page behind is inert`, async () => {
      const page = await newPage('/index.html')
      await card(page, 'a.mp4').waitFor()
      await l.open(page)
      await page.locator(l.layer).waitFor()
      await page.waitForFunction((layer) => document.activeElement?.closest(layer), l.layer)
      assert.equal((await focused(page, l.layer)).name, l.order[0])
      assert.notEqual(await page.locator('#app').getAttribute('inert'), null)

      // round the layer's elements and past its ends, both ways
      const n = l.order.length
      const at = (i) => l.order[((i % n) + n) % n]
      const forward = await tabRound(page, l.layer, 'Tab', n + 2)
      assert.deepEqual(forward, Array.from({ length: n + 2 }, (_, i) => at(i + 1)))
      const backward = await tabRound(page, l.layer, 'Shift+Tab', n + 2)
      assert.deepEqual(backward, Array.from({ length: n + 2 }, (_, i) => at(n + 2 - (i + 1))))

      // the page's own keys do nothing behind the layer
      for (let i = 0; i < 4; i++) await page.keyboard.press('Tab')
      assert.equal(await page.locator('h1').innerText(), 'Oriselle')
      assert.equal(await page.locator('.settings-view').count(), 0)
      await page.close()
    })
  }

  it('the page menu does not open over the optimize dialog', async () => {
    const page = await newPage('/index.html')
    await card(page, 'big.mp4').click({ button: 'right' })
    await menuItem(page, '优化').click()
    await page.locator('[data-test="optimize-dialog"]').click({ button: 'right', position: { x: 5, y: 5 } })
    await page.mouse.click(3, 3, { button: 'right' })
    assert.equal(await page.locator('[data-test="page-menu"]').count(), 0)
    assert.equal(await page.locator('[data-test="optimize-dialog"]').count(), 1)
    await page.close()
  })

  it('Escape closes the card menu, the page menu and the optimize dialog and gives the focus back', async () => {
    const page = await newPage('/index.html')
    await card(page, 'a.mp4').waitFor()
    await card(page, 'a.mp4').focus()
    await page.keyboard.press('Shift+F10')
    await page.locator('[data-test="card-menu"]').waitFor()
    await page.keyboard.press('Escape')
    assert.equal(await page.locator('[data-test="card-menu"]').count(), 0)
    await page.waitForFunction(() => document.activeElement?.dataset.test === 'card')

    await page.locator('.header').click({ button: 'right', position: { x: 5, y: 5 } })
    await page.locator('[data-test="page-menu"]').waitFor()
    await page.keyboard.press('Escape')
    assert.equal(await page.locator('[data-test="page-menu"]').count(), 0)

    // opened from a button by the keyboard: the focus goes back to that button
    await page.locator('[data-test="header-settings"]').focus()
    await page.keyboard.press('Shift+F10')
    await page.locator('[data-test="page-menu"]').waitFor()
    await page.waitForFunction(() => document.activeElement?.dataset.test === 'menu-pause')
    await page.keyboard.press('Escape')
    assert.equal(await page.locator('[data-test="page-menu"]').count(), 0)
    await page.waitForFunction(() => document.activeElement?.dataset.test === 'header-settings')

    await card(page, 'big.mp4').click({ button: 'right' })
    await menuItem(page, '优化').click()
    await page.locator('[data-test="optimize-dialog"]').waitFor()
    await page.keyboard.press('Escape')
    assert.equal(await page.locator('[data-test="optimize-dialog"]').count(), 0)
    await page.close()
  })
})

describe('cards from the keyboard', () => {
  it('Tab reaches the cards with a focus ring; Enter applies; Shift+F10 and the menu key open the menu', async () => {
    const page = await newPage('/index.html')
    await card(page, 'a.mp4').waitFor()
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab')
      if ((await focused(page, '[data-test="card"]')).name === 'card') break
    }
    const first = await page.evaluate(() => {
      const el = document.activeElement
      const s = getComputedStyle(el)
      return { name: el.getAttribute('aria-label'), ring: s.outlineStyle, width: parseFloat(s.outlineWidth) }
    })
    assert.equal(first.name, 'a.mp4')
    assert.notEqual(first.ring, 'none')
    assert.ok(first.width >= 2, JSON.stringify(first))

    await page.keyboard.press('Enter')
    await expectText(status(page), '已将「a.mp4」应用到 全部屏幕')
    assert.deepEqual(await fake(page, () => window.__fake.calls('set_wallpaper_on')), [{ path: `${G}\\a.mp4`, label: null }])

    for (const key of ['Shift+F10', 'ContextMenu']) {
      await card(page, 'a.mp4').focus()
      await page.keyboard.press(key)
      await page.locator('[data-test="card-menu"]').waitFor()
      // under the card's "⋯", focus on the first item, arrows move
      const [menu, more] = [await page.locator('[data-test="card-menu"]').boundingBox(), await card(page, 'a.mp4').locator('[data-test="more"]').boundingBox()]
      assert.ok(Math.abs(menu.x - more.x) < 2 && Math.abs(menu.y - (more.y + more.height)) < 2, JSON.stringify({ menu, more }))
      await page.waitForFunction(() => document.activeElement?.dataset.test === 'apply-all')
      await page.keyboard.press('ArrowDown')
      assert.equal((await focused(page, '[data-test="card-menu"]')).name, 'apply-screen')
      await page.keyboard.press('Escape')
      assert.equal(await page.locator('[data-test="card-menu"]').count(), 0)
    }
    // Tab on to its "⋯": Enter opens the menu under it, not at the window's corner
    await card(page, 'a.mp4').focus()
    await page.keyboard.press('Tab')
    assert.equal((await focused(page, '[data-test="card"]')).name, 'more')
    // its ring shows on a white picture and on a black one: a light ring beside a dark one
    const ring = await page.evaluate(() => {
      const s = getComputedStyle(document.activeElement)
      const lum = (c) => {
        const [r, g, b] = c.match(/[\d.]+/g).map(Number)
        return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255
      }
      const shadow = s.boxShadow.match(/rgba?\([^)]*\)/)?.[0]
      return { outline: s.outlineStyle === 'none' ? null : lum(s.outlineColor), shadow: shadow ? lum(shadow) : null, text: `${s.outline} / ${s.boxShadow}` }
    })
    const tones = [ring.outline, ring.shadow].filter((v) => v !== null)
    assert.ok(tones.some((v) => v > 0.9) && tones.some((v) => v < 0.1), JSON.stringify(ring))
    await page.keyboard.press('Enter')
    await page.locator('[data-test="card-menu"]').waitFor()
    const [menu, more] = [await page.locator('[data-test="card-menu"]').boundingBox(), await card(page, 'a.mp4').locator('[data-test="more"]').boundingBox()]
    assert.ok(Math.abs(menu.x - more.x) < 2 && Math.abs(menu.y - (more.y + more.height)) < 2, JSON.stringify({ menu, more }))
    await page.keyboard.press('Escape')
    await page.waitForFunction(() => document.activeElement?.dataset.test === 'more')
    assert.equal(await fake(page, () => window.__fake.calls('set_wallpaper_on').length), 1)
    await page.close()
  })
})

describe('one job per click', () => {
  for (const delay of [0, 300]) {
    it(`a double click on 开始优化 starts one job (answer after ${delay} ms) and cancels nothing`, async () => {
      const page = await newPage('/index.html')
      await fake(page, (delay) => {
        window.__fake.state.optimizeDelay = delay
      }, delay)
      await card(page, 'big.mp4').click({ button: 'right' })
      await menuItem(page, '优化').click()
      await page.locator('[data-test="opt-start"]').dblclick()
      await expectText(page.locator('[data-test="progress-note"]'), '0% — 正在转码，可随时取消')
      assert.equal(await fake(page, () => window.__fake.calls('optimize_start').length), 1)
      assert.equal(await fake(page, () => window.__fake.calls('optimize_cancel').length), 0)
      assert.equal(await page.locator('[data-test="error-text"]').count(), 0)
      await page.close()
    })
  }

  it('the second click of a double click that lands on 取消任务 cancels nothing', async () => {
    const page = await newPage('/index.html')
    await card(page, 'big.mp4').click({ button: 'right' })
    await menuItem(page, '优化').click()
    const box = await page.locator('[data-test="opt-start"]').boundingBox()
    const [x, y] = [box.x + box.width - 4, box.y + box.height / 2]
    await page.mouse.click(x, y)
    await page.locator('[data-test="opt-abort"]').waitFor()
    await page.mouse.down({ clickCount: 2 })
    await page.mouse.up({ clickCount: 2 })
    assert.equal(await fake(page, () => window.__fake.calls('optimize_cancel').length), 0)
    await page.locator('[data-test="opt-abort"]').click()
    assert.equal(await fake(page, () => window.__fake.calls('optimize_cancel').length), 1)
    await page.close()
  })
})

describe('cards that tell the truth', () => {
  it('a video whose probe failed says so, with the reason in a tooltip that stays inside the window', async () => {
    const page = await newPage('/index.html')
    await card(page, 'a.mp4').waitFor()
    await addEntries(page, [unreadableEntry])
    const tag = card(page, 'broken.mp4').locator('[data-test="unreadable-tag"]')
    await expectText(tag, '无法读取视频规格')
    assert.equal(await card(page, 'broken.mp4').locator('[data-test="probing-tag"]').count(), 0)
    await tag.hover()
    await expectText(page.locator('[data-test="tooltip"]'), unreadableEntry.probeError)
    await page.close()
  })

  it('the 一键修复 tooltip stays inside the window and goes with its menu', async () => {
    const page = await newPage('/index.html')
    await page.setViewportSize({ width: 700, height: 500 })
    await card(page, 'a.mp4').waitFor()
    await addEntries(page, [riskyEntry])
    const box = await card(page, 'risky.mp4').boundingBox()
    await page.mouse.click(box.x + 2, box.y + 20, { button: 'right' })
    await menuItem(page, '一键修复').hover()
    const tip = page.locator('[data-test="tooltip"]')
    await expectText(tip, `${RISK}。将按原始分辨率与帧率重建编码，修复后可正常应用`)
    await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-test="tooltip"]')).visibility === 'visible')
    const t = await tip.boundingBox()
    assert.ok(t.x >= 0 && t.y >= 0 && t.x + t.width <= 700 && t.y + t.height <= 500, JSON.stringify(t))
    await menuItem(page, '一键修复').click()
    await page.locator('[data-test="optimize-dialog"]').waitFor()
    assert.equal(await tip.count(), 0)
    await page.close()
  })

  it('after an import the first new card is brought into view', async () => {
    const page = await newPage('/index.html?items=90')
    await page.locator('[data-test="card"]').nth(89).waitFor({ state: 'attached' })
    const grid = page.locator('[data-test="grid"]')
    await grid.evaluate((g) => {
      g.scrollTop = g.scrollHeight
    })
    const item = { name: 'new.jpg', path: `${G}\\new.jpg`, kind: 'image', sizeBytes: 1024, modifiedMs: 1e12, thumbPath: `${G}\\new.jpg` }
    await fake(page, (item) => {
      window.__fake.state.picked = ['D:\\in\\new.jpg']
      window.__fake.state.importable['D:\\in\\new.jpg'] = item
    }, item)
    await page.locator('[data-test="header-add"]').click()
    await expectText(status(page), '已导入 1 个素材')
    await page.waitForFunction(() => {
      const g = document.querySelector('[data-test="grid"]').getBoundingClientRect()
      const c = [...document.querySelectorAll('[data-test="card"]')].find((e) => e.getAttribute('aria-label') === 'new.jpg')
      const r = c?.getBoundingClientRect()
      return r && r.top >= g.top - 1 && r.bottom <= g.bottom + 1
    })
    await page.close()
  })
})

describe('legibility', () => {
  // Every text shown on the page's top layer: its contrast with what lies under it (the
  // colours composited as drawn) and its size.
  const scan = (page) =>
    page.evaluate(() => {
      const parse = (c) => {
        const m = c.match(/rgba?\(([^)]+)\)/)
        if (!m) return null
        const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number)
        return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 }
      }
      const over = (f, b) => ({ r: f.r * f.a + b.r * (1 - f.a), g: f.g * f.a + b.g * (1 - f.a), b: f.b * f.a + b.b * (1 - f.a), a: 1 })
      const lum = (c) => {
        const ch = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)
        return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b)
      }
      const ratio = (a, b) => {
        const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p)
        return (x + 0.05) / (y + 0.05)
      }
      // the page's gradient, at both of its ends
      const pageEnds = [
        { r: 0x17, g: 0x18, b: 0x1d, a: 1 },
        { r: 0x10, g: 0x11, b: 0x16, a: 1 },
      ]
      const bad = []
      for (const el of document.querySelectorAll('body *')) {
        const text = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent.trim()).join('')
        if (!text || el.closest('[inert], button:disabled, script, style')) continue
        const r = el.getBoundingClientRect()
        const s = getComputedStyle(el)
        if (r.width === 0 || r.height === 0 || s.visibility !== 'visible') continue
        let fg = parse(s.color)
        let opacity = 1
        const layers = []
        let base = null
        for (let e = el; e && e !== document.documentElement; e = e.parentElement) {
          const es = getComputedStyle(e)
          opacity *= Number(es.opacity)
          const bg = parse(es.backgroundColor)
          if (bg && bg.a > 0) {
            if (bg.a >= 1 && !base) base = bg
            else if (!base) layers.push(bg)
          }
        }
        if (opacity === 0) continue // not shown (the cards' "⋯" until hovered)
        fg = { ...fg, a: fg.a * opacity }
        const worst = Math.min(
          ...(base ? [base] : pageEnds).map((b) => {
            const back = layers.reduceRight((acc, l) => over(l, acc), b)
            return ratio(over(fg, back), back)
          }),
        )
        const size = parseFloat(s.fontSize)
        if (worst < 4.5 || size < 12) bad.push(`${text.slice(0, 24)} (${el.className}): ${worst.toFixed(2)}:1, ${size}px`)
      }
      return bad
    })

  it('every text has a contrast of at least 4.5:1 and is at least 12 px', async () => {
    const page = await newPage('/index.html')
    await card(page, 'a.mp4').waitFor()
    await fake(page, () => {
      window.__fake.state.screens[0].wallpaperPath = window.__fake.state.entries[0].path
      window.__fake.state.screens[1].wallpaperPath = window.__fake.state.entries[0].path
    })
    await addEntries(page, [riskyEntry, unreadableEntry, { ...unreadableEntry, name: 'fresh.mp4', path: `${G}\\fresh.mp4`, probeError: undefined }])
    const views = {
      gallery: async () => {},
      'card menu': () => card(page, 'risky.mp4').click({ button: 'right' }),
      'repair dialog': async () => {
        await menuItem(page, '一键修复').click()
        await page.locator('[data-test="repair-warning"]').waitFor()
      },
      settings: async () => {
        await page.locator('[data-test="opt-cancel"]').click()
        await page.locator('[data-test="header-settings"]').click()
        await page.locator('[data-test="about-line"]').waitFor()
        await page.waitForFunction(() => getComputedStyle(document.querySelector('.settings-view')).opacity === '1')
      },
    }
    for (const [what, show] of Object.entries(views)) {
      await show()
      await page.mouse.move(0, 0)
      assert.deepEqual(await scan(page), [], what)
    }
    await page.close()
  })
})
