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
import { CSP } from './harness.mjs'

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

/** A page with the engine loaded. */
export async function enginePage(browser, base) {
  const context = await browser.newContext()
  const page = await context.newPage()
  const problems = []
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))
  await page.goto(`${base}index.html`)
  await page.waitForFunction(() => window.__ready === true)
  return { context, page, problems }
}
