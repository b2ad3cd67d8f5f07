// A comparison in the real window: WebKitGTK under Xvfb through its WebDriver,
// two exports of one song made by FFmpeg, their listening copies made by the
// core and decoded by WebKitGTK (through GStreamer) on the page. Decoding that
// does not work fails the test.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir, readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { openWindow, stopAll } from '../../tests/e2e/window_driver.mjs'
import { EXE, FFMPEG } from './app.mjs'
import { ENCODE, SWEEP, sweepLag } from './compare-page.mjs'
import { makeMixes, until } from './suite.mjs'

const run = promisify(execFile)
const SLOW = 300_000

let w

/** Runs `body` (a function text taking the arguments) in the page: {ok} with its value or {err}. */
const page = (body, ...args) => w.run(
  `(done, ...args) => Promise.resolve((${body})(...args)).then((v) => done({ ok: v }), (e) => done({ err: String(e && e.message || e) }))`,
  ...args)
const ok = async (body, ...args) => {
  const r = await page(body, ...args)
  if ('err' in r) throw new Error(r.err)
  return r.ok
}
const call = (cmd, args = {}) => ok('(cmd, args) => window.webkit.messageHandlers.quillmate.postMessage({ cmd, args })', cmd, args)

/** Clicks the first button whose text is `text`, inside `within` (a selector). */
const click = (text, within = 'body') => ok(`(text, within) => {
  const b = [...document.querySelector(within).querySelectorAll('button, [role="option"]')].find((e) => e.textContent.trim() === text || (e.getAttribute('role') === 'option' && e.textContent.includes(text)))
  if (!b) throw new Error('no ' + text)
  b.click()
  return true
}`, text, within)
const text = (selector) => ok('(sel) => document.querySelector(sel)?.textContent.trim() ?? null', selector)

describe('comparing in the window', { concurrency: false, skip: EXE ? false : 'QUILLMATE_EXE is not set' }, () => {
  before(async () => {
    w = await openWindow(EXE)
    const watch = join(w.root, 'exports')
    await mkdir(watch)
    await makeMixes(watch)
    await until('the page', async () => (await page('() => !!document.querySelector("h1, .qv-frame")')).ok === true, 60_000)
    await call('add_folder', { path: watch, skip: [] })
  }, { timeout: SLOW })

  // A window that never opened still leaves its Xvfb and driver to end.
  after(async () => {
    await w?.close()
    stopAll()
  })

  test('two versions decode and play together', { timeout: SLOW }, async () => {
    let lib = await until('two ready versions', async () => {
      const l = await call('library')
      return l.songs.flatMap((x) => x.versions).filter((v) => v.ready).length === 2 ? l : null
    }, SLOW)
    if (lib.songs.length > 1) lib = await call('apply', { decision: { kind: 'merge', songIds: lib.songs.map((x) => x.id) } })
    await ok('() => { location.reload(); return true }')
    await until('the library', async () => (await page('() => document.querySelectorAll("[role=option]").length')).ok > 0, 60_000)
    await click('Paper Lanterns')
    await until('the song', () => page('() => [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Compare…")').then((r) => r.ok), 30_000)
    await click('Compare…')
    await click('Compare 2 versions', '.qv-compare')
    const state = await until('the versions decoded', async () => {
      const t = await text('.qv-compare-state')
      return t === 'Paused' || (t && t.includes(':')) ? t : null
    }, 120_000)
    assert.equal(state, 'Paused', `the comparison did not decode: ${state}`)
    await click('Play', '.qv-compare')
    await until('playing', async () => (await text('.qv-compare-state')) === 'Playing', 10_000)
    const first = await text('.qv-compare-time')
    await until('the playhead to move', async () => (await text('.qv-compare-time')) !== first, 30_000)
    await ok('() => { window.dispatchEvent(new KeyboardEvent("keydown", { key: "2" })); return true }')
    await until('the second version heard', () => ok('() => document.querySelectorAll(".qv-compare-version")[1].getAttribute("aria-pressed") === "true"'), 10_000)
    const onB = await text('.qv-compare-time')
    await until('the playhead to move on the second version', async () => (await text('.qv-compare-time')) !== onB, 30_000)
    await click('Pause', '.qv-compare')
    await until('paused', async () => (await text('.qv-compare-state')) === 'Paused', 10_000)
  })

  test('WebKitGTK decodes ADTS on the copy\'s timeline, and in pieces that start a frame early to what one whole decode gives', { timeout: SLOW }, async () => {
    // The engine puts back what the decoder drops at the start (headS), so the
    // export's time t is own time t + priming, as the stored downbeat counts it.
    // It decodes long copies in pieces: each starts one frame early, and its
    // last (frames × 1024) samples are kept. Both hold only if the decoder
    // changes a stream's length at its start alone.
    const adts = join(w.root, 'sweep.aac')
    const sweep = `${SWEEP}:s=44100:d=6`
    await run(FFMPEG, ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', sweep, ...ENCODE.slice(0, ENCODE.indexOf('-movflags')), '-f', 'adts', adts])
    const bytes = await readFile(adts)
    const frames = []
    for (let at = 0; at + 7 <= bytes.length; ) {
      const len = ((bytes[at + 3] & 3) << 11) | (bytes[at + 4] << 3) | (bytes[at + 5] >> 5)
      frames.push(bytes.subarray(at, at + len))
      at += len
    }
    const PER = 40
    const pieces = []
    for (let at = 0; at < frames.length; at += PER) {
      pieces.push({ data: Buffer.concat(frames.slice(Math.max(0, at - 1), at + PER)).toString('base64'), own: (Math.min(frames.length, at + PER) - at) * 1024 })
    }
    const r = await ok(`async (whole, pieces) => {
      const ctx = new OfflineAudioContext(2, 1, 44100)
      const bytesOf = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)).buffer
      const all = await ctx.decodeAudioData(bytesOf(whole))
      const parts = []
      for (const p of pieces) parts.push(await ctx.decodeAudioData(bytesOf(p.data)))
      const lengths = parts.map((b) => b.length)
      let worst = 0
      for (let c = 0; c < 2; c++) {
        const a = all.getChannelData(c)
        let at = 0
        parts.forEach((b, i) => {
          const d = b.getChannelData(c)
          const keep = i === 0 ? d.length : pieces[i].own
          for (let j = 0; j < keep && at + j < a.length; j++) worst = Math.max(worst, Math.abs(a[at + j] - d[d.length - keep + j]))
          at += keep
        })
      }
      // Reckoned here: a larger answer is more than the sanitizer build's window lives through.
      const sweepLag = ${sweepLag.toString()}
      return { whole: all.length, rate: all.sampleRate, lengths, worst, placed: sweepLag(all.getChannelData(0)) }
    }`, bytes.toString('base64'), pieces)
    assert.equal(r.rate, 44100)
    const dropped = frames.length * 1024 - r.whole
    const { lag, worst: off } = r.placed
    assert.ok(dropped >= 0 && dropped < 4410, `decoded ${r.whole} samples of ${frames.length} frames`)
    assert.equal(lag + dropped, 1024, `the decode lags the export by ${lag} samples with ${dropped} dropped`)
    assert.ok(off < 0.005, `decoded sweep differs from its source by up to ${off}`)
    r.lengths.slice(1).forEach((n, i) => {
      const own = pieces[i + 1].own
      assert.ok(n >= own && n <= own + 1024, `piece ${i + 1} decoded to ${n} samples for ${own}`)
    })
    assert.equal(r.lengths[0] + pieces.slice(1).reduce((t, p) => t + p.own, 0), r.whole, 'the pieces add up to the whole decode')
    assert.ok(r.worst < 1e-3, `pieces differ from the whole decode by up to ${r.worst}`)
  })
})
