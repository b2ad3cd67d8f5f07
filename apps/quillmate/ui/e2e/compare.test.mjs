// The comparison engine in headless chromium: the real decode path on
// listening copies made with the core's encoder arguments, and the engine
// rendered through an OfflineAudioContext. Each test version's samples encode
// which version it is (its base level) and its own time (a slope of 0.01 per
// second), so the rendered buffer tells, sample by sample, what was heard.
import { after, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { closePage } from './harness.mjs'
import { SWEEP, enginePages, makeListeningCopy, sweepLag } from './compare-page.mjs'

const SR = 44100
const SLOPE = 0.01
const SAMPLE = 1 / SR
const WHOLE = [{ refStartS: 0, refEndS: 1_000_000, offsetS: 0 }]
/** Samples of the encoder's priming, which begins the listening copy's timeline. */
const PRIMING = 1024

let dir
const open = enginePages(async () => {
  dir = await mkdtemp(join(tmpdir(), 'quillmate-compare-'))
  await Promise.all([
    makeListeningCopy(join(dir, 'noise.m4a'), 'anoisesrc=color=pink:seed=5', 3),
    makeListeningCopy(join(dir, 'sweep.m4a'), SWEEP, 8),
    // Long enough for the engine's pieces.
    makeListeningCopy(join(dir, 'long.m4a'), 'anoisesrc=color=pink:seed=6', 40),
  ])
  return Object.fromEntries(['noise', 'sweep', 'long'].map((n) => [`${n}.m4a`, join(dir, `${n}.m4a`)]))
})
after(() => (dir ? rm(dir, { recursive: true, force: true }) : undefined))

async function withPage(fn) {
  const session = await open()
  try {
    return await fn(session.page)
  } finally {
    await closePage(session)
  }
}

describe('decoding listening copies', () => {
  test('fMP4 → ADTS → decodeAudioData puts the audio on the listening copy\'s timeline, priming first', async () => {
    // The stored downbeat counts the encoder's priming too, so the export's
    // time t is own time t + priming whether the decoder keeps the priming
    // (headS 0) or drops it (headS puts it back).
    const r = await withPage((page) => page.evaluate(async () => {
      const m = window.__compare
      const bytes = new Uint8Array(await (await fetch('sweep.m4a')).arrayBuffer())
      const ctx = new OfflineAudioContext(2, 1, 44100)
      const given = []
      const out = await m.decodeCopy(bytes, (data) => {
        given.push([...new Uint8Array(data, 0, 2)])
        return ctx.decodeAudioData(data)
      })
      const d = out.buffer.getChannelData(0).subarray(0, 4 * 44100)
      return { given, duration: out.buffer.duration, channels: out.buffer.numberOfChannels, headS: out.headS, frames: m.parseMp4(bytes).frames.length, first: [...d] }
    }))
    assert.deepEqual(r.given, [[0xff, 0xf1]], 'decoded once, as ADTS')
    assert.equal(r.channels, 2)
    const expected = (r.frames * 1024) / SR
    assert.ok(Math.abs(r.duration + r.headS - expected) < 0.001, `decoded ${r.duration} s + head ${r.headS} s, frames say ${expected} s`)
    const { lag, worst } = sweepLag(Float32Array.from(r.first))
    assert.equal(lag + Math.round(r.headS * SR), PRIMING, `buffer lags the export by ${lag} samples, head ${r.headS * SR} samples`)
    assert.ok(worst < 0.005, `decoded sweep differs from its source by up to ${worst}`)
  })

  test('decoded in pieces at once, the audio is what one whole decode gives', async () => {
    const r = await withPage((page) => page.evaluate(async () => {
      const m = window.__compare
      const bytes = new Uint8Array(await (await fetch('sweep.m4a')).arrayBuffer())
      const ctx = new OfflineAudioContext(2, 1, 44100)
      const calls = []
      const decode = (data) => {
        calls.push(data.byteLength)
        return ctx.decodeAudioData(data)
      }
      const whole = await m.decodeCopy(bytes, decode)
      const pieces = await m.decodeCopy(bytes, decode, { ...m.piecesOn(ctx), frames: 40 })
      let worst = 0
      for (let c = 0; c < 2; c++) {
        const a = whole.buffer.getChannelData(c)
        const b = pieces.buffer.getChannelData(c)
        for (let i = 0; i < a.length; i++) worst = Math.max(worst, Math.abs(a[i] - b[i]))
      }
      return { calls: calls.length, lengths: [whole.buffer.length, pieces.buffer.length], heads: [whole.headS, pieces.headS], worst, frames: m.parseMp4(bytes).frames.length }
    }))
    assert.equal(r.calls, 1 + Math.ceil(r.frames / 40))
    assert.equal(r.lengths[1], r.lengths[0])
    assert.equal(r.heads[1], r.heads[0])
    assert.ok(r.worst < 1e-4, `pieces differ from the whole decode by up to ${r.worst}`)
  })

  test('the engine opens two real copies through its loader and reports progress', async () => {
    const r = await withPage((page) => page.evaluate(async () => {
      const m = window.__compare
      const ctx = new OfflineAudioContext(2, 44100, 44100)
      const progress = []
      const engine = new m.CompareEngine({
        createContext: () => ctx,
        doc: null,
        load: async (key, report, signal) => {
          const res = await fetch(`${key}.m4a`, { signal })
          const bytes = new Uint8Array(await res.arrayBuffer())
          report(bytes.length, Number(res.headers.get('Content-Length')))
          return bytes
        },
      })
      const states = []
      engine.onChange((s) => states.push(s))
      await engine.open([
        { key: 'sweep', label: 'Sweep', segments: [{ refStartS: 0, refEndS: 1e6, offsetS: 0 }], gainDb: 0 },
        { key: 'noise', label: 'Noise', segments: [{ refStartS: 0, refEndS: 1e6, offsetS: 0 }], gainDb: -3 },
      ], 'noise', 1.5)
      const last = engine.state()
      // A second open with the same keys is served from the cache.
      let loads = 0
      const again = new m.CompareEngine({ createContext: () => ctx, doc: null, load: async () => { loads++; throw new Error('no') } })
      await again.open([{ key: 'x', label: 'X', segments: [], gainDb: 0 }], 'x', 0).catch((e) => progress.push(e.message))
      return { first: states[0], last, progress, loads }
    }))
    assert.equal(r.first.status, 'loading')
    assert.deepEqual(r.first.loading.map((l) => l.decoded), [false, false])
    assert.equal(r.last.status, 'ready')
    assert.equal(r.last.active, 'noise')
    assert.equal(r.last.positionS, 1.5)
    assert.ok(Math.abs(r.last.durationS - 3.05) < 0.05, `noise lasts ${r.last.durationS} s`)
    assert.ok(r.last.loading.every((l) => l.decoded && l.done === l.total && l.total > 0))
    assert.deepEqual(r.progress, ['X: no'])
  })

  test('the engine decodes a copy while it arrives: pieces start before the load ends, and the buffer is the whole decode\'s', async () => {
    const r = await withPage((page) => page.evaluate(async () => {
      const m = window.__compare
      const bytes = new Uint8Array(await (await fetch('long.m4a')).arrayBuffer())
      const ctx = new OfflineAudioContext(2, 44100, 44100)
      let calls = 0
      let callsAtLoad = -1
      const engine = new m.CompareEngine({
        createContext: () => ctx,
        doc: null,
        createDecoders: (c) => {
          const pool = m.decodersFor(c, 2)
          const decode = pool.decode.bind(pool)
          pool.decode = (data, signal) => (calls++, decode(data, signal))
          return pool
        },
        // The body in small chunks, a task apart.
        load: async (_key, report) => {
          for (let done = 0; done < bytes.length; ) {
            done = Math.min(bytes.length, done + 2000)
            report(done, bytes.length, bytes.subarray(0, done))
            await new Promise((r) => setTimeout(r, 1))
          }
          callsAtLoad = calls
          return bytes
        },
      })
      await engine.open([{ key: 'long', label: 'Long', segments: [{ refStartS: 0, refEndS: 1e6, offsetS: 0 }], gainDb: 0 }], 'long', 0)
      const whole = await m.decodeCopy(bytes, (data) => ctx.decodeAudioData(data))
      return { callsAtLoad, calls, state: engine.state(), wholeS: whole.buffer.duration + whole.headS }
    }))
    assert.ok(r.callsAtLoad > 0, `${r.callsAtLoad} of ${r.calls} decode calls made before the load ended`)
    assert.equal(r.state.status, 'ready')
    assert.ok(Math.abs(r.state.durationS - r.wholeS) < 1e-9, `${r.state.durationS} s against ${r.wholeS} s decoded whole`)
  })
})

/**
 * Renders a scenario: versions {key, base, dur, segments}, the active key, the
 * start, and steps {at, op, args} run when rendering reaches `at` (0: before
 * rendering). Answers the rendered samples; per step, the context time it
 * ran at and the engine's snapshot just before; and every source started, as
 * {key, at (context time of the call), when, offset, loop}.
 */
async function render(scenario) {
  const out = await withPage((page) => page.evaluate(async (sc) => {
    const m = window.__compare
    const wav = (base, slope, dur, sr) => {
      const n = Math.round(dur * sr)
      const buf = new ArrayBuffer(44 + n * 4)
      const v = new DataView(buf)
      const text = (at, s) => [...s].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)))
      text(0, 'RIFF'); v.setUint32(4, 36 + n * 4, true); text(8, 'WAVE'); text(12, 'fmt ')
      v.setUint32(16, 16, true); v.setUint16(20, 3, true); v.setUint16(22, 1, true); v.setUint32(24, sr, true)
      v.setUint32(28, sr * 4, true); v.setUint16(32, 4, true); v.setUint16(34, 32, true); text(36, 'data'); v.setUint32(40, n * 4, true)
      for (let i = 0; i < n; i++) v.setFloat32(44 + i * 4, base + slope * (i / sr), true)
      return new Uint8Array(buf)
    }
    const ctx = new OfflineAudioContext(1, Math.ceil(sc.seconds * sc.sr), sc.sr)
    const starts = []
    const create = ctx.createBufferSource.bind(ctx)
    ctx.createBufferSource = () => {
      const src = create()
      const start = src.start.bind(src)
      src.start = (when, offset) => {
        const key = sc.versions.find((x) => Math.abs(x.base - src.buffer.getChannelData(0)[0]) < 1e-6).key
        starts.push({ key, at: ctx.currentTime, when, offset, loop: src.loop })
        start(when, offset)
      }
      return src
    }
    const files = Object.fromEntries(sc.versions.map((x) => [x.key, wav(x.base, sc.slope, x.dur, sc.sr)]))
    const engine = new m.CompareEngine({ createContext: () => ctx, doc: null, load: async (k) => files[k] })
    await engine.open(sc.versions.map((x) => ({ key: x.key, label: x.key, segments: x.segments, gainDb: 0 })), sc.active, sc.start ?? 0)
    const log = []
    const runStep = (s) => {
      log.push({ op: s.op, at: ctx.currentTime, before: engine.state() })
      engine[s.op](...(s.args ?? []))
    }
    for (const s of sc.steps) {
      if (s.at === 0) runStep(s)
      else ctx.suspend(s.at).then(() => { runStep(s); return ctx.resume() })
    }
    const data = (await ctx.startRendering()).getChannelData(0)
    let bin = ''
    const bytes = new Uint8Array(data.buffer)
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
    return { data: btoa(bin), log, starts, final: engine.state() }
  }, { sr: SR, slope: SLOPE, ...scenario }))
  const raw = Buffer.from(out.data, 'base64')
  const data = new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4)
  const at = (t) => data[Math.round(t * SR)]
  const step = (op, n = 0) => out.log.filter((l) => l.op === op)[n]
  return { data, at, log: out.log, step, starts: out.starts, final: out.final }
}

/** The own time heard at context time t, given the base level of the version meant to be heard. */
const ownOf = (r, t, base) => (r.at(t) - base) / SLOPE
const near = (actual, expected, tolerance, what) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} is not within ${tolerance} of ${expected}`)
const times = (from, to, n) => Array.from({ length: n }, (_, i) => from + ((to - from) * i) / (n - 1))
const mod = (x, m) => ((x % m) + m) % m

/** A test version: its samples carry `base` and its own time. */
const version = (key, base, dur, segments = WHOLE) => ({ key, base, dur, segments })
const A = version('A', 0.2, 10)
/** When playback or a switch made at step time `at` is heard: one scheduling lead later. */
const LEAD = 0.03
/** How far a muted source may be off before a tick restarts it. */
const TOLERANCE = 0.01
const heardFrom = (r, op, n = 0) => r.step(op, n).at + LEAD
/** The resync ticks a real-time context's timer would run. */
const ticks = (from, to) => times(from, to, Math.round((to - from) / 0.25) + 1).map((at) => ({ at, op: 'tick' }))

/** Over n moments of [from, to] (those `keep` lets through), version v is heard at `own(t)`. */
function follows(r, v, from, to, own, { tolerance = 1e-4, n = 40, keep = () => true } = {}) {
  for (const t of times(from, to, n).filter(keep)) near(ownOf(r, t, v.base), own(t), tolerance, `${v.key} at ${t}`)
}

/** Own time inside a loop [s, e), from a position that ran on unlooped. */
const looped = (s, e) => (x) => (x < e ? x : s + mod(x - s, e - s))
/** Moments more than 2 ms away from the wraps of a 1 s loop heard from `start`. */
const awayFromWraps = (start) => (t) => {
  const phase = mod(t - start, 1)
  return phase > 0.002 && phase < 0.998
}

describe('the engine, rendered offline', () => {
  test('the active version is heard; a switch is a 15 ms linear crossfade on running sources', async () => {
    const B = version('B', 0.4, 10)
    const r = await render({
      seconds: 3,
      versions: [A, B],
      active: 'A',
      steps: [{ at: 0, op: 'play' }, { at: 1.5, op: 'select', args: ['B'] }],
    })
    const i = heardFrom(r, 'select')
    follows(r, A, LEAD + 0.003, i - 0.001, (t) => t - LEAD)
    follows(r, B, i + 0.015 + 2 * SAMPLE, 3 - 0.01, (t) => t - LEAD)
    // Inside the fade the mix is (1 - w) A + w B with w rising linearly over 15 ms.
    for (const t of times(i + SAMPLE, i + 0.015 - SAMPLE, 30)) {
      const a = 0.2 + SLOPE * (t - LEAD)
      const w = (r.at(t) - a) / 0.2
      near(w, (t - i) / 0.015, 0.005, `crossfade weight at ${t - i} s`)
    }
    assert.equal(r.final.active, 'B')
  })

  test('a version delayed by a known offset plays in sync after a switch', async () => {
    // B's own time is the reference time + 1.5 s: at A's 4 s it is at 5.5 s.
    const B = version('B', 0.4, 12, [{ refStartS: 0, refEndS: 10, offsetS: 1.5 }])
    const r = await render({
      seconds: 6,
      versions: [A, B],
      active: 'A',
      steps: [{ at: 0, op: 'play' }, { at: 3.97, op: 'select', args: ['B'] }, { at: 5, op: 'tick' }],
    })
    follows(r, B, heardFrom(r, 'select') + 0.016, 6 - 0.01, (t) => t - LEAD + 1.5, { tolerance: 0.001, n: 60 })
    near(ownOf(r, 4.03 + 0.02, 0.4), 5.52, 0.001, 'B at A\'s 4.02 s')
    near(r.step('tick').before.positionS, 5 - LEAD + 1.5, 0.001, 'the reported position is B\'s own time')
  })

  test('a loop wraps every version in step, each in its own time', async () => {
    const B = version('B', 0.4, 12, [{ refStartS: 0, refEndS: 10, offsetS: 1.5 }])
    const r = await render({
      seconds: 5,
      versions: [A, B],
      active: 'A',
      steps: [{ at: 0, op: 'setLoop', args: [{ startS: 1, endS: 2 }] }, { at: 0, op: 'play' }, { at: 2.6, op: 'select', args: ['B'] }],
    })
    const i = heardFrom(r, 'select')
    // Setting the loop put the clock at its start.
    const loopA = (t) => looped(1, 2)(1 + t - LEAD)
    const keep = awayFromWraps(LEAD)
    follows(r, A, 0.04, i - 0.002, loopA, { tolerance: 2e-4, n: 80, keep })
    follows(r, B, i + 0.017, 5 - 0.01, (t) => loopA(t) + 1.5, { tolerance: 2e-4, n: 80, keep })
    // Just before and after a wrap.
    near(ownOf(r, 3.03 - 2 * SAMPLE, 0.4), 3.5, 1e-3, 'B before the wrap')
    near(ownOf(r, 3.03 + 2 * SAMPLE, 0.4), 2.5, 1e-3, 'B after the wrap')
    assert.deepEqual(r.final.loop, { startS: 2.5, endS: 3.5 })
  })

  test('a loop that is not contiguous in one version: it plays on unlooped; switched to, it lands in step and loops its own stretch', async () => {
    // B holds 0.5 s that A lacks at the reference's 1.5 s, inside A's loop of 1 to 2 s:
    // B's stretch mapped from A's loop (1.25 to 2.25) is not what A's loop covers.
    const B = version('B', 0.4, 10.75, [
      { refStartS: 0, refEndS: 1.5, offsetS: 0.25 },
      { refStartS: 1.5, refEndS: 10, offsetS: 0.75 },
    ])
    const r = await render({
      seconds: 5,
      versions: [A, B],
      active: 'A',
      steps: [{ at: 0, op: 'setLoop', args: [{ startS: 1, endS: 2 }] }, { at: 0, op: 'play' }, ...ticks(0.25, 4.75), { at: 3.47, op: 'select', args: ['B'] }],
    })
    const i = heardFrom(r, 'select')
    // Setting the loop put the clock at its start.
    const loopA = (t) => looped(1, 2)(1 + t - LEAD)
    // Muted, B runs without a loop of its own, and each tick puts it back where
    // A's place maps in B (before or after the stretch A lacks).
    const mapped = (t) => (loopA(t) < 1.5 ? loopA(t) + 0.25 : loopA(t) + 0.75)
    const muted = r.starts.filter((x) => x.key === 'B' && x.at < r.step('select').at)
    assert.ok(muted.every((x) => !x.loop), 'B looped on its own while muted')
    for (const tick of r.log.filter((l) => l.op === 'tick' && l.at < r.step('select').at)) {
      const s = tick.at + LEAD
      const src = muted.filter((x) => x.at <= tick.at + 1e-9).at(-1)
      near(src.offset + (s - src.when), mapped(s), TOLERANCE, `B after the tick at ${tick.at}`)
    }
    // Restarted at least twice a loop: once past the stretch A lacks, once at A's wrap.
    assert.ok(muted.length >= 1 + 2 * Math.floor(r.step('select').at - LEAD), `B started ${muted.length} times`)
    follows(r, A, 0.04, i - 0.002, loopA, { tolerance: 2e-4, n: 80, keep: awayFromWraps(LEAD) })
    // B picks up at A's place mapped into B (before the 0.5 s A lacks), then loops that mapped stretch.
    const from = loopA(i) + 0.25
    assert.ok(from < 1.75, `the switch lands in B's first segment (${from})`)
    const ownB = (t) => looped(1.25, 2.25)(from + (t - i))
    const wrap = i + (2.25 - from)
    follows(r, B, i + 0.017, 5 - 0.01, ownB, { tolerance: 2e-4, n: 80, keep: (t) => Math.abs(t - wrap) > 0.002 })
    near(ownOf(r, wrap - 2 * SAMPLE, 0.4), 2.25, 1e-3, 'B before its wrap')
    near(ownOf(r, wrap + 2 * SAMPLE, 0.4), 1.25, 1e-3, 'B after its wrap')
    assert.deepEqual(r.final.loop, { startS: 1.25, endS: 2.25 })
  })

  test('pause and play resume at the same musical moment; playing at the end starts over', async () => {
    const r = await render({
      seconds: 6,
      versions: [version('A', 0.2, 3), version('B', 0.4, 3, [{ refStartS: 0, refEndS: 10, offsetS: 0.25 }])],
      active: 'B',
      steps: [
        { at: 0, op: 'play' },
        { at: 1, op: 'pause' },
        { at: 1.5, op: 'play' },
        { at: 4, op: 'tick' },
        { at: 4.2, op: 'play' },
      ],
    })
    const paused = r.step('pause').at
    const resumed = heardFrom(r, 'play', 1)
    const stop = paused + LEAD + 0.008
    const heard = ownOf(r, paused + 0.02, 0.4)
    near(heard, paused + 0.02 - LEAD, 1e-4, 'B, the clock, before the pause')
    near(Math.abs(r.at((stop + resumed) / 2)), 0, 1e-6, 'silence while paused')
    // Resumes where the pause ended: the position at the pause's end plus the time since the resume.
    const back = ownOf(r, resumed + 0.005, 0.4)
    near(back, heard + (stop - (paused + 0.02)) + 0.005, 1e-4, 'B after the resume')
    // B ran out (own 3 s) and playback stopped there; playing again starts from 0.
    assert.equal(r.step('tick').before.status, 'paused')
    assert.equal(r.step('play', 2).before.positionS, 3)
    near(ownOf(r, heardFrom(r, 'play', 2) + 0.01, 0.4), 0.01, 1e-4, 'B from the start')
  })

  test('a version with no material after the clock stays silent and enters at its next aligned point', async () => {
    // B's own 0 is the reference's 2.5 s.
    const B = version('B', 0.4, 5, [{ refStartS: 2.5, refEndS: 100, offsetS: -2.5 }])
    const r = await render({
      seconds: 5,
      versions: [A, B],
      active: 'A',
      steps: [{ at: 0, op: 'play' }, { at: 1, op: 'select', args: ['B'] }, { at: 3.5, op: 'tick' }],
    })
    const enters = 2.5 + LEAD
    for (const t of times(1.1, enters - 0.001, 20)) near(r.at(t), 0, 1e-6, `silence at ${t}`)
    follows(r, B, enters + 0.001, 5 - 0.01, (t) => t - enters)
    near(r.step('tick').before.positionS, 3.5 - enters, 0.001, 'position in B')
  })
})
