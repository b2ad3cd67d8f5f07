// Opening a comparison of three 5-minute versions in headless chromium: the
// whole open (fetch, parse, rewrap, decode) and each stage alone, decoding
// both as one stream per version and in pieces at once, then the main-thread
// cost of switching versions while they play (every busy stretch of the main
// thread, not only the long tasks the browser reports). Listening copies are
// made with the core's encoder arguments. Figures depend on how busy the
// machine is: the load average is printed with them.
//   node bench/compare.mjs [minutes] [runs]
import { mkdtemp, readFile, rm } from 'node:fs/promises'
import { cpus, loadavg, tmpdir } from 'node:os'
import { join } from 'node:path'
import { spawnSync } from 'node:child_process'
import { launch } from '../e2e/harness.mjs'
import { enginePage, makeListeningCopy, serveEngine } from '../e2e/compare-page.mjs'

const minutes = Number(process.argv[2] ?? 5)
const runs = Number(process.argv[3] ?? 5)
const dir = await mkdtemp(join(tmpdir(), 'quillmate-bench-compare-'))
const names = ['a', 'b', 'c']
const sources = ['anoisesrc=color=pink:seed=1', 'sine=frequency=220', 'anoisesrc=color=brown:seed=2']
await Promise.all(names.map((n, i) => makeListeningCopy(join(dir, `${n}.m4a`), sources[i], minutes * 60, 900_000)))
const server = await serveEngine(Object.fromEntries(names.map((n) => [`${n}.m4a`, join(dir, `${n}.m4a`)])))
const loadBefore = loadavg()[0].toFixed(1)

/** Processor seconds used so far by this program's children (the browser's processes). */
async function browserCpuSeconds(pid = process.pid) {
  let total = 0
  const kids = spawnSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' }).stdout.split('\n').filter(Boolean)
  for (const kid of kids) {
    try {
      const fields = (await readFile(`/proc/${kid}/stat`, 'utf8')).split(') ')[1].split(' ')
      total += (Number(fields[11]) + Number(fields[12])) / 100
    } catch {
      // Gone meanwhile.
    }
    total += await browserCpuSeconds(kid)
  }
  return total
}
const browser = await launch()
try {
  const { page } = await enginePage(browser, server.base)
  await page.evaluate((names) => {
    const m = window.__compare
    window.__bench = {
      names,
      inputs: names.map((n) => ({ key: n, label: n, segments: [{ refStartS: 0, refEndS: 1e6, offsetS: 0 }], gainDb: 0 })),
      fetchAll: () => Promise.all(names.map(async (n) => new Uint8Array(await (await fetch(`${n}.m4a`, { cache: 'no-store' })).arrayBuffer()))),
      engine: () => new m.CompareEngine({
        load: async (key, progress, signal) => new Uint8Array(await (await fetch(`${key}.m4a`, { signal, cache: 'no-store' })).arrayBuffer()),
      }),
    }
  }, names)
  // Each stage alone, in milliseconds, and the processor time the browser spent on it.
  const stages = {
    // The whole open, as the panel does it, with a fresh engine and context each time.
    open: async () => {
      const e = window.__bench.engine()
      const t0 = performance.now()
      await e.open(window.__bench.inputs, 'a', 0)
      const ms = performance.now() - t0
      e.close()
      return ms
    },
    fetch: async () => {
      const t0 = performance.now()
      window.__bench.bytes = await window.__bench.fetchAll()
      return performance.now() - t0
    },
    parse: async () => {
      const m = window.__compare
      const t0 = performance.now()
      window.__bench.adts = window.__bench.bytes.map((b) => m.toAdts(m.parseMp4(b)))
      return performance.now() - t0
    },
    // Decoding each version as one stream, then each in pieces at once, as the engine does.
    whole: async () => {
      const ctx = new AudioContext({ sampleRate: 44100 })
      const t0 = performance.now()
      await Promise.all(window.__bench.adts.map((a) => ctx.decodeAudioData(a.slice().buffer)))
      const ms = performance.now() - t0
      await ctx.close()
      return ms
    },
    pieces: async () => {
      const m = window.__compare
      const ctx = new AudioContext({ sampleRate: 44100 })
      const t0 = performance.now()
      await Promise.all(window.__bench.bytes.map((b) => m.decodeCopy(b, (data) => ctx.decodeAudioData(data), m.piecesOn(ctx))))
      const ms = performance.now() - t0
      await ctx.close()
      return ms
    },
  }
  const figures = Object.fromEntries(Object.keys(stages).map((k) => [k, { ms: [], cpu: [] }]))
  for (let r = 0; r < runs; r++) {
    for (const [name, fn] of Object.entries(stages)) {
      const c0 = await browserCpuSeconds()
      figures[name].ms.push(await page.evaluate(fn))
      figures[name].cpu.push((await browserCpuSeconds()) - c0)
    }
  }
  // Switching while playing: the longest synchronous select, and long tasks seen meanwhile.
  const switching = await page.evaluate(async () => {
    const { names, inputs } = window.__bench
    const ms = (t0) => performance.now() - t0
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
    const engine = window.__bench.engine()
    await engine.open(inputs, 'a', 30)
    engine.play()
    const long = []
    const observer = new PerformanceObserver((list) => list.getEntries().forEach((e) => long.push(e.duration)))
    observer.observe({ type: 'longtask', buffered: false })
    // The long-task API sees only tasks over 50 ms: a message loop sees every
    // stretch the main thread was busy between two of its turns.
    const stalls = []
    let last = performance.now()
    let looping = true
    const channel = new MessageChannel()
    channel.port1.onmessage = () => {
      const now = performance.now()
      stalls.push(now - last)
      last = now
      if (looping) channel.port2.postMessage(0)
    }
    channel.port2.postMessage(0)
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
    looping = false
    observer.disconnect()
    engine.close()
    return { select: { median: median(selects), worst: Math.max(...selects) }, tick, longTasks: long, stall: Math.max(...stalls), over16: stalls.filter((x) => x > 16).length }
  })
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
  const f = (x) => `${x.toFixed(1)} ms`
  const load = loadavg()[0].toFixed(1)
  console.log(`three ${minutes}-minute versions, ${runs} runs (median / worst; processor time), ${cpus().length} cores, load average ${loadBefore} before, ${load} after:`)
  for (const [k, v] of Object.entries(figures)) console.log(`  ${k.padEnd(7)} ${f(median(v.ms))} / ${f(Math.max(...v.ms))}; ${median(v.cpu).toFixed(2)} s`)
  console.log(`switching: select ${f(switching.select.median)} / ${f(switching.select.worst)}; a resync tick ${f(switching.tick)}; long tasks (>50 ms) during switching: ${switching.longTasks.length}; longest main-thread stretch ${f(switching.stall)}, ${switching.over16} over 16 ms`)
} finally {
  await browser.close()
  await server.stop()
  await rm(dir, { recursive: true, force: true })
}
