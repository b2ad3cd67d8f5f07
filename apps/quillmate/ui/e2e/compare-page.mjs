// The comparison engine bundled on its own and served with test audio on
// 127.0.0.1, for driving it in chromium without the rest of the page.
import { createServer } from 'node:http'
import { mkdtemp, readFile, rm } from 'node:fs/promises'
import { execFile } from 'node:child_process'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { build } from 'vite'
import { CSP, openPage } from './harness.mjs'
import { servedPages } from './mock-page.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const run = promisify(execFile)
export const FFMPEG = process.env.QUILLMATE_FFMPEG || 'ffmpeg'
// The listening copy's encoder arguments, as the core runs them.
export const ENCODE = ['-vn', '-map_metadata', '-1', '-ar', '44100', '-ac', '2', '-c:a', 'aac', '-b:a', '256k', '-movflags', 'empty_moov+default_base_moof', '-frag_duration', '2000000', '-f', 'mp4']

/** A listening copy of an FFmpeg audio source, made the way the core makes one. */
export async function makeListeningCopy(path, source, seconds, timeoutMs = 120_000) {
  await run(FFMPEG, ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `${source}:duration=${seconds}`, ...ENCODE, path], { timeout: timeoutMs })
}

const PAGE = '<!doctype html><meta charset="utf-8"><title>engine</title><script type="module" src="engine.js"></script>'

/**
 * Bundles the engine into a temporary folder and serves it with `files`
 * (name -> path on disk); resolves with the base address and a stop function.
 */
export async function serveEngine(files = {}) {
  const out = await mkdtemp(join(tmpdir(), 'quillmate-engine-'))
  await build({
    configFile: false,
    logLevel: 'warn',
    root: resolve(here, '..'),
    build: {
      outDir: out,
      emptyOutDir: false,
      minify: false,
      lib: { entry: join(here, 'compare-entry.ts'), formats: ['es'], fileName: () => 'engine-lib.js' },
    },
  })
  const bootstrap = "import * as m from './engine-lib.js'; window.__compare = m; window.__ready = true\n"
  const server = createServer(async (req, res) => {
    const name = decodeURIComponent(new URL(req.url ?? '/', 'http://127.0.0.1').pathname.slice(1))
    try {
      if (name === '' || name === 'index.html') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': CSP }).end(PAGE)
      } else if (name === 'engine.js') {
        res.writeHead(200, { 'Content-Type': 'text/javascript' }).end(bootstrap)
      } else if (name === 'engine-lib.js') {
        res.writeHead(200, { 'Content-Type': 'text/javascript' }).end(await readFile(join(out, 'engine-lib.js')))
      } else if (files[name]) {
        const body = await readFile(files[name])
        res.writeHead(200, { 'Content-Type': 'audio/mp4', 'Content-Length': body.length }).end(body)
      } else {
        res.writeHead(404).end()
      }
    } catch {
      res.writeHead(500).end()
    }
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const base = `http://127.0.0.1:${server.address().port}/`
  return {
    base,
    async stop() {
      await new Promise((r) => server.close(r))
      await rm(out, { recursive: true, force: true })
    },
  }
}

const engineReady = (page) => page.waitForFunction(() => window.__ready === true)

/** A page from openPage with the engine loaded. */
export async function enginePage(browser, base) {
  const session = await openPage(browser)
  await session.page.goto(`${base}index.html`)
  await engineReady(session.page)
  return session
}

/**
 * The engine's pages for a whole test file, as servedPages: `files()` makes the
 * served files before the tests (name -> path on disk). Answers `open()`.
 */
export function enginePages(files, { timeout = 180_000 } = {}) {
  const open = servedPages(async () => serveEngine(await files()), { ready: engineReady, timeout })
  return () => open('index.html')
}

/** A stereo sweep: channel 0 rises from 100 Hz, so every sample's place shows. */
export const SWEEP = 'aevalsrc=0.5*sin(2*PI*(100+300*t)*t)|0.5*sin(2*PI*(900-50*t)*t)'
const sweepAt = (t) => (t < 0 ? 0 : 0.5 * Math.sin(2 * Math.PI * (100 + 300 * t) * t))

/**
 * Where decoded samples of SWEEP's channel 0 sit: `samples[i]` is the sweep at
 * (i - lag) / rate, for the lag in [-range, range] that matches best, over the
 * sweep's 1 s to 2 s. Answers the lag and the largest difference there. Self-
 * contained, so that a page can run its text.
 */
export function sweepLag(samples, rate = 44100, range = 3000) {
  const from = rate
  const to = Math.min(2 * rate, samples.length - range)
  // The sweep at every (i - lag) the search reads, from from - range on.
  const source = new Float64Array(to - from + 2 * range)
  for (let k = 0; k < source.length; k++) {
    const t = (from - range + k) / rate
    source[k] = t < 0 ? 0 : 0.5 * Math.sin(2 * Math.PI * (100 + 300 * t) * t)
  }
  const at = (i, l) => source[i - l - from + range]
  let lag = 0
  let best = -Infinity
  for (let l = -range; l <= range; l++) {
    let sum = 0
    for (let i = from; i < to; i += 2) sum += samples[i] * at(i, l)
    if (sum > best) {
      best = sum
      lag = l
    }
  }
  let worst = 0
  for (let i = from; i < to; i++) worst = Math.max(worst, Math.abs(samples[i] - at(i, lag)))
  return { lag, worst }
}
