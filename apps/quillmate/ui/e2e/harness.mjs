// Shared pieces of the browser tests: Debian's chromium through playwright-core,
// the built page served on 127.0.0.1 under the same strict policy the shell sends.
import { execFile } from 'node:child_process'
import { createServer } from 'node:http'
import { readFile, mkdir } from 'node:fs/promises'
import { existsSync } from 'node:fs'
import { extname, join, normalize, resolve, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'

const here = dirname(fileURLToPath(import.meta.url))
export const DIST = resolve(process.env.QUILLMATE_UI_DIST || join(here, '..', 'dist'))
export const SHOTS = resolve(process.env.QUILLMATE_UI_SHOTS || '/tmp/quillmate-ui-shots')
export const CHROMIUM = process.env.QUILLMATE_CHROMIUM || '/usr/bin/chromium'

export const CSP = [
  "default-src 'none'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' data:",
  "font-src 'self'",
  "media-src 'self'",
  "connect-src 'self'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join('; ')

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
}

/** Serves DIST on 127.0.0.1 at a random port; resolves with its base address and a stop function. */
export async function serveDist() {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`no built page in ${DIST}`)
  const server = createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1')
    const rel = normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, '')
    const file = join(DIST, rel === '/' ? 'index.html' : rel)
    if (!file.startsWith(DIST)) {
      res.writeHead(403).end()
      return
    }
    try {
      const body = await readFile(file)
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': CSP })
      res.end(body)
    } catch {
      res.writeHead(404).end()
    }
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const { port } = server.address()
  return { base: `http://127.0.0.1:${port}/`, stop: () => new Promise((r) => server.close(r)) }
}

export async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
    timeout: 30_000,
  })
}

/** A page that records policy violations and page errors, for the test to check at the end. */
export async function openPage(browser, { width = 1280, height = 820, colorScheme = 'dark', reducedMotion = 'reduce' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme, reducedMotion })
  const page = await context.newPage()
  const problems = []
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/.test(m.text())) problems.push(`policy: ${m.text()}`)
  })
  return { context, page, problems }
}

/** Closes a page from openPage; a policy violation or page error it recorded fails the test. */
export async function closePage({ context, problems }) {
  await context.close()
  assert.deepEqual(problems, [])
}

export async function screenshot(page, name) {
  await mkdir(SHOTS, { recursive: true })
  await page.screenshot({ path: join(SHOTS, `${name}.png`) })
}

/** The QR code as zbarimg (Debian's zbar-tools) reads it from a screenshot. */
export async function readQr(page, name) {
  await screenshot(page, name)
  const { stdout } = await promisify(execFile)('zbarimg', ['-q', '--raw', join(SHOTS, `${name}.png`)], { timeout: 30_000 })
  return stdout.replace(/\n$/, '')
}

/** Elements that reach outside the window or overflow their own box sideways. */
export async function overflowing(page) {
  return page.evaluate(() => {
    const w = window.innerWidth
    const h = window.innerHeight
    const bad = []
    const doc = document.documentElement
    if (doc.scrollWidth > w) bad.push(`page ${doc.scrollWidth}px wide`)
    if (doc.scrollHeight > h) bad.push(`page ${doc.scrollHeight}px high`)
    for (const el of document.querySelectorAll('body *')) {
      const box = el.getBoundingClientRect()
      if (box.width === 0 || box.height === 0) continue
      const style = getComputedStyle(el)
      if (style.position === 'fixed') continue
      // What a clipping box around it cuts off (an ellipsis, say) is not out of the window.
      const r = { left: box.left, right: box.right, bottom: box.bottom }
      for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
        const clip = getComputedStyle(up)
        if (clip.position === 'fixed') break
        const c = up.getBoundingClientRect()
        if (clip.overflowX !== 'visible') {
          r.left = Math.max(r.left, c.left)
          r.right = Math.min(r.right, c.right)
        }
        if (clip.overflowY !== 'visible') r.bottom = Math.min(r.bottom, c.bottom)
      }
      if (r.right <= r.left) continue
      // Inside the scrolling columns only the width counts.
      const scrolls = el.closest('.qv-vlist, .qv-review, .qv-detail, .qv-wide, .qv-sidebar') !== null
      if (r.left < -0.5 || r.right > w + 0.5 || (!scrolls && r.bottom > h + 0.5)) {
        bad.push(`${el.tagName.toLowerCase()}.${el.className} at ${Math.round(r.left)}..${Math.round(r.right)} x ${Math.round(r.bottom)}`)
      }
    }
    return bad.slice(0, 10)
  })
}

/**
 * Stops the page's fake clock a little ahead of now (it cannot go back), with a
 * longer lead when a busy machine took longer than the last one; answers the lead.
 */
export async function pauseClock(page) {
  for (let lead = 50; ; lead *= 2) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + lead)
      return lead
    } catch (e) {
      if (lead >= 800 || !/past/.test(String(e?.message))) throw e
    }
  }
}
