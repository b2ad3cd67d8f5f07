// Opening a comparison of three 5-minute versions in headless chromium: the
// whole open (fetch, parse, rewrap, decode) and each stage alone, then the
// main-thread cost of switching versions while they play. Listening copies
// are made with the core's encoder arguments.
//   node bench/compare.mjs [minutes] [runs]
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { launch } from '../e2e/harness.mjs'
import { enginePage, makeListeningCopy, serveEngine } from '../e2e/compare-page.mjs'

const minutes = Number(process.argv[2] ?? 5)
const runs = Number(process.argv[3] ?? 5)
const dir = await mkdtemp(join(tmpdir(), 'quillmate-bench-compare-'))
const names = ['a', 'b', 'c']
const sources = ['anoisesrc=color=pink:seed=1', 'sine=frequency=220', 'anoisesrc=color=brown:seed=2']
await Promise.all(names.map((n, i) => makeListeningCopy(join(dir, `${n}.m4a`), sources[i], minutes * 60, 900_000)))
const server = await serveEngine(Object.fromEntries(names.map((n) => [`${n}.m4a`, join(dir, `${n}.m4a`)])))
const browser = await launch()
try {
  const { page } = await enginePage(browser, server.base)
  const result = await page.evaluate(async ({ names, runs }) => {
    const m = window.__compare
    const ms = (t0) => performance.now() - t0
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
    const fetchAll = () => Promise.all(names.map(async (n) => new Uint8Array(await (await fetch(`${n}.m4a`, { cache: 'no-store' })).arrayBuffer())))
    const inputs = names.map((n) => ({ key: n, label: n, segments: [{ refStartS: 0, refEndS: 1e6, offsetS: 0 }], gainDb: 0 }))
    const stages = { open: [], fetch: [], parse: [], decode: [] }
    for (let r = 0; r < runs; r++) {
      // The whole open, as the panel does it, with a fresh engine and context each time.
      const engine = new m.CompareEngine({
        load: async (key, progress, signal) => new Uint8Array(await (await fetch(`${key}.m4a`, { signal, cache: 'no-store' })).arrayBuffer()),
      })
      let t0 = performance.now()
      await engine.open(inputs, 'a', 0)
      stages.open.push(ms(t0))
      engine.close()
      t0 = performance.now()
      const bytes = await fetchAll()
      stages.fetch.push(ms(t0))
      t0 = performance.now()
      const adts = bytes.map((b) => m.toAdts(m.parseMp4(b)))
      stages.parse.push(ms(t0))
      const ctx = new AudioContext()
      t0 = performance.now()
      await Promise.all(adts.map((a) => ctx.decodeAudioData(a.buffer)))
      stages.decode.push(ms(t0))
      await ctx.close()
    }
    // Switching while playing: the longest synchronous select, and long tasks seen meanwhile.
    const engine = new m.CompareEngine({ load: async (key) => new Uint8Array(await (await fetch(`${key}.m4a`)).arrayBuffer()) })
    await engine.open(inputs, 'a', 30)
    engine.play()
    const long = []
    const observer = new PerformanceObserver((list) => list.getEntries().forEach((e) => long.push(e.duration)))
    observer.observe({ type: 'longtask', buffered: false })
    const selects = []
    for (let i = 0; i < 30; i++) {
      await new Promise((r) => setTimeout(r, 60))
      const t0 = performance.now()
      engine.select(names[(i + 1) % 3])
      selects.push(ms(t0))
    }
    engine.tick()
    const t0 = performance.now()
    engine.tick()
    const tick = ms(t0)
    observer.disconnect()
    engine.close()
    const out = {}
    for (const [k, v] of Object.entries(stages)) out[k] = { median: median(v), worst: Math.max(...v) }
    return { stages: out, select: { median: median(selects), worst: Math.max(...selects) }, tick, longTasks: long }
  }, { names, runs })
  const f = (x) => `${x.toFixed(1)} ms`
  console.log(`three ${minutes}-minute versions, ${runs} runs (median / worst):`)
  for (const [k, v] of Object.entries(result.stages)) console.log(`  ${k.padEnd(7)} ${f(v.median)} / ${f(v.worst)}`)
  console.log(`switching: select ${f(result.select.median)} / ${f(result.select.worst)}; a resync tick ${f(result.tick)}; long tasks (>50 ms) during switching: ${result.longTasks.length}`)
} finally {
  await browser.close()
  await server.stop()
  await rm(dir, { recursive: true, force: true })
}
