// The decoding contexts in the real window: WebKitGTK under Xvfb through its
// WebDriver decodes a listening copy on contexts of its own to the samples its
// playing context decodes, and plays them through that context unchanged.
import { after, before, test } from 'node:test'
import { createServer } from 'node:http'
import { mkdtemp, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { openWindow, stopAll } from '../../tests/e2e/window_driver.mjs'
import { EXE } from './app.mjs'
import { SWEEP, makeListeningCopy } from './compare-page.mjs'
import { engineScript } from './compare-script.mjs'
import { DECODERS_CHECK, assertSameBuffers } from './compare-decoders-check.mjs'

const SLOW = 300_000
let dir
let server
let w

before(async () => {
  if (!EXE) return
  dir = await mkdtemp(join(tmpdir(), 'quillmate-window-decoders-'))
  const copy = join(dir, 'sweep.m4a')
  await makeListeningCopy(copy, SWEEP, 8)
  // The window's page may fetch from loopback; its origin is its own scheme.
  server = createServer(async (_req, res) => {
    const body = await readFile(copy)
    res.writeHead(200, { 'Content-Type': 'audio/mp4', 'Content-Length': body.length, 'Access-Control-Allow-Origin': '*' }).end(body)
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  w = await openWindow(EXE)
  await w.until('the page', async () => (await w.execute('return document.readyState')) === 'complete', 60_000)
  await w.execute(await engineScript())
}, { timeout: SLOW })

after(async () => {
  await w?.close()
  stopAll()
  server?.close()
  if (dir) await rm(dir, { recursive: true, force: true })
})

test('decoded on the decoding contexts, the samples are the playing context\'s own', { timeout: SLOW, skip: EXE ? false : 'QUILLMATE_EXE is not set' }, async () => {
  const url = `http://127.0.0.1:${server.address().port}/sweep.m4a`
  const r = await w.run(`(done, url) => (${DECODERS_CHECK})(url).then((v) => done({ ok: v }), (e) => done({ err: String(e && e.message || e) }))`, url)
  if ('err' in r) throw new Error(r.err)
  assertSameBuffers(r.ok)
})
