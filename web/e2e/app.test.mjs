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
    assert.equal(await dialog.locator('[data-test="res-select"]').inputValue(), '1440')
    await expectText(dialog.locator('[data-test="preview"]'), '3840×2160 → 2560×1440')
    await dialog.locator('[data-test="fps-select"]').selectOption({ label: '30fps' })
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
    const reports = await fake(page, () => window.__fake.state.emitted)
    assert.ok(reports.every((r) => r.event === 'wallpaper:debug'))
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
