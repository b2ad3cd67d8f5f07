// A version's ▶ until its preview moves: in the real window (the program
// users run, WebKitGTK under Xvfb through its WebDriver) and in headless
// chromium on the same page through the test host, side by side, each figure
// with the load average (/proc/loadavg) when it was taken. Two times per
// click: heard (the preview element's position past 0) and shown (the deck's
// position past 0, which follows the element's time updates).
//
// Each window run is a start of the program on the same library: the first
// preview after the start, taken as a producer would (the library shows, a
// song is picked, ▶ a few seconds later), then later previews of other songs.
// The window runs as on a desktop, with a sound server and GStreamer's plugin
// registry already made; the very first start, which makes the registry, and
// a first preview clicked the moment the library shows are reported apart.
// Chromium's runs are fresh pages on one test host. Exports are made by FFmpeg
// (4-minute songs) and processed once by each program.
//   node bench/preview.mjs [runs] <quillmate> <quillmate_test_app>
import { execFile } from 'node:child_process'
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises'
import { cpus, tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { promisify } from 'node:util'
import { chromium } from 'playwright-core'
import { CHROMIUM } from '../e2e/harness.mjs'
import { openWindow, stopAll } from '../../tests/e2e/window_driver.mjs'

const runs = Number(process.argv[2] ?? 5)
const windowExe = process.argv[3] ? resolve(process.argv[3]) : null
const hostExe = process.argv[4] ? resolve(process.argv[4]) : null
if (!windowExe || !hostExe) throw new Error('usage: node bench/preview.mjs [runs] <quillmate> <quillmate_test_app>')
process.env.QUILLMATE_EXE = hostExe
const { startApp, FFMPEG } = await import('../e2e/app.mjs')
const { core, coreUntil } = await import('../e2e/core.mjs')

const SONGS = ['Harbour Lights', 'Low Orbit', 'Paper Lanterns']
const SOURCES = ['anoisesrc=color=pink:seed=1:amplitude=0.3', 'sine=frequency=220', 'anoisesrc=color=brown:seed=2:amplitude=0.3']
const LOOK_MS = 3000
const GOAL_MS = 300

const dir = await mkdtemp(join(tmpdir(), 'quillmate-bench-preview-'))
const watch = join(dir, 'exports')
await mkdir(watch)
await Promise.all(SONGS.map((name, i) => promisify(execFile)(FFMPEG, ['-nostdin', '-v', 'error', '-f', 'lavfi', '-i',
  `${SOURCES[i]}:duration=240:sample_rate=44100`, '-ac', '2', join(watch, `${name}.wav`)])))

async function load() {
  const [one, , , tasks] = (await readFile('/proc/loadavg', 'utf8')).trim().split(' ')
  return `${one} (${tasks})`
}

// In the page: keeps hold of the element the preview plays.
const HOOK = `(() => {
  if (window.__previewHooked) return true
  window.__previewHooked = true
  const play = HTMLMediaElement.prototype.play
  HTMLMediaElement.prototype.play = function () { window.__preview = this; return play.call(this) }
  return true
})()`
// In the page: ▶ on a song's newest version, answering when it was heard and shown to move.
const CLICK = `(async (song) => {
  const wait = async (what, ok, ms) => { for (const end = performance.now() + ms; !ok(); await new Promise((r) => setTimeout(r, 5))) if (performance.now() > end) throw new Error('no ' + what) }
  ;[...document.querySelectorAll('[role=option]')].find((e) => e.textContent.includes(song)).click()
  await wait('detail', () => document.querySelector('.qv-detail-pad h1')?.textContent.includes(song) && document.querySelector('.qv-version [data-play]'), 30000)
  return true
})`
const PLAY = `(() => new Promise((resolve) => {
  const t0 = performance.now()
  let heard = null
  document.querySelector('.qv-version [data-play]').click()
  const t = setInterval(() => {
    const now = performance.now() - t0
    if (heard === null && window.__preview && window.__preview.currentTime > 0) heard = now
    const shown = document.querySelector('.qv-deck-seek')?.valueAsNumber > 0
    if (heard !== null && shown) { clearInterval(t); resolve({ heard, shown: now }) }
    else if (now > 15000) { clearInterval(t); resolve({ heard, shown: null }) }
  }, 2)
}))()`
const STOP = `(document.querySelector('[aria-label="Stop preview"]').click(), true)`

const figures = {}
const note = (name, x, at) => (figures[name] ??= []).push({ ...x, load: at })
const pause = (ms) => new Promise((r) => setTimeout(r, ms))

/** The first preview `lookMs` after the library shows, then (with `later`) one of each other song. */
async function previews(evaluate, first, later, lookMs) {
  await evaluate(HOOK)
  for (const [i, song] of (later ? SONGS : SONGS.slice(0, 1)).entries()) {
    await evaluate(`${CLICK}(${JSON.stringify(song)})`)
    await pause(i === 0 ? lookMs : 1000)
    const at = await load()
    note(i === 0 ? first : later, await evaluate(PLAY), at)
    await evaluate(STOP)
    await pause(500)
  }
}

// ---- The real window --------------------------------------------------------
const windowData = join(dir, 'window-data')
process.env.GST_REGISTRY = join(dir, 'gstreamer-registry.bin')
async function windowRun(first, later, lookMs) {
  const w = await openWindow(windowExe, { dataDir: windowData })
  const evaluate = async (text) => {
    const r = await w.run(`(done) => Promise.resolve(${text}).then((v) => done({ ok: v }), (e) => done({ err: String(e && e.message || e) }))`)
    if ('err' in r) throw new Error(r.err)
    return r.ok
  }
  const call = (cmd, args = {}) => evaluate(`window.webkit.messageHandlers.quillmate.postMessage(${JSON.stringify({ cmd, args })})`)
  try {
    await w.until('the front end', () => w.execute("return typeof window.__quillmateEvent === 'function'"), 60_000)
    if ((await call('folders')).length === 0) {
      await call('add_folder', { path: watch, skip: [] })
      await w.until('the ready versions', async () => (await call('library')).songs.filter((s) => s.versions.some((v) => v.ready)).length === SONGS.length, 600_000)
      await w.reload()
    }
    await w.until('the library', () => w.execute(`return document.querySelectorAll('[role=option]').length === ${SONGS.length}`), 60_000)
    await previews(evaluate, first, later, lookMs)
  } finally {
    await w.close()
    stopAll()
  }
}

// ---- Chromium through the test host ------------------------------------------
const hostData = join(dir, 'host-data')
await mkdir(hostData)
const app = await startApp(hostData)
const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, timeout: 30_000,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--autoplay-policy=no-user-gesture-required'] })
async function chromiumRun(first, later, lookMs) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 } })
  const page = await context.newPage()
  try {
    await page.goto(`${app.url}index.html`)
    if ((await core(page, 'folders')).length === 0) {
      await core(page, 'add_folder', { path: watch, skip: [] })
      await coreUntil(page, 'library', (l) => l.songs.filter((s) => s.versions.some((v) => v.ready)).length === SONGS.length, { timeoutMs: 600_000 })
      await page.reload()
    }
    await page.waitForFunction((n) => document.querySelectorAll('[role=option]').length === n, SONGS.length, { timeout: 60_000 })
    await previews((text) => page.evaluate(text), first, later, lookMs)
  } finally {
    await context.close()
  }
}

try {
  await windowRun('window, first start ever (registry made), first preview', null, LOOK_MS)
  await chromiumRun('chromium, first page, first preview', null, LOOK_MS)
  for (let r = 0; r < runs; r++) {
    await windowRun('window, first preview after start', 'window, later previews', LOOK_MS)
    await chromiumRun('chromium, first preview', 'chromium, later previews', LOOK_MS)
  }
  await windowRun('window, first preview clicked as the library shows', null, 0)

  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
  const f = (x) => (x === null ? 'never' : `${Math.round(x)} ms`)
  console.log(`a version's ▶ until its preview moves; 4-minute copies, ${runs} runs, ${cpus().length} cores; each figure heard / shown, with the load average (running/all tasks) when it was taken`)
  for (const [name, list] of Object.entries(figures)) {
    const each = list.map((x) => `${f(x.heard)} / ${f(x.shown)} @ ${x.load}`).join('; ')
    console.log(`  ${name}: median ${f(median(list.map((x) => x.heard ?? Infinity)))} / ${f(median(list.map((x) => x.shown ?? Infinity)))}: ${each}`)
  }
  const loads = (list) => { const xs = list.map((x) => Number.parseFloat(x.load)); return `load ${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)}` }
  console.log('goals:')
  for (const name of ['window, first preview after start', 'window, later previews']) {
    const list = figures[name]
    const worst = Math.max(...list.map((x) => x.heard ?? Infinity))
    const m = median(list.map((x) => x.heard ?? Infinity))
    const side = name.replace('window', 'chromium').replace(' after start', '')
    const c = median((figures[side] ?? []).map((x) => x.heard ?? Infinity))
    console.log(`  ${name}, click to heard: median ${f(m)}, worst ${f(worst)} (chromium ${f(c)}), goal ${GOAL_MS} ms, ${loads(list)}: ${m <= GOAL_MS ? 'holds' : 'MISSED'}`)
  }
} finally {
  await browser.close()
  await app.stop()
  stopAll()
  await rm(dir, { recursive: true, force: true })
}
