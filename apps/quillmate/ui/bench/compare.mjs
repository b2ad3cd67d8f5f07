// Opening a comparison of three 5-minute versions, from the call to "ready",
// measured against three bare FFmpeg decodes of the same copies run at once
// (`ffmpeg -i copy.m4a -f f32le -`), in the same run: in headless chromium,
// and in the real window (WebKitGTK under Xvfb through its WebDriver) when
// given the shell. Also: the longest stretch the page's main thread was busy
// during an open, a first comparison (the copies load while the core aligns
// them, its decoding stood in for by three `-ac 1 -ar 22050` decodes at once)
// against a later one, each stage of the open alone, and the main-thread cost
// of switching versions while they play. Listening copies are made with the
// core's encoder arguments. Every figure is printed with the load average
// (/proc/loadavg) at the time it was taken: a busy machine slows all of them.
// A stall of the main thread is told apart from the machine taking the
// processor away by the thread's own processor time over the stall, read from
// the kernel (/proc/<pid>/task/<tid>/schedstat) in both browsers. Beside the
// times: the processor time of each browser's main thread and of its other
// threads (the decoders) against FFmpeg's for the same copies, with the kernel's
// share; the browser's decoder alone on whole copies; the engine's part of the
// click, which the figures include; and the browser's output set-up alone (a
// context and its first node), which the engine does while the copies come
// in. The window runs as on a desktop: with a sound server and with
// GStreamer's plugin registry already made. The report ends with one line per goal:
// the figure, the ratio, the load, and whether it holds.
//   node bench/compare.mjs [minutes] [runs] [quillmate_test_shell]
import { spawn } from 'node:child_process'
import { readdirSync, readFileSync } from 'node:fs'
import { mkdtemp, readFile, rm } from 'node:fs/promises'
import { createServer } from 'node:http'
import { cpus, tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { launch } from '../e2e/harness.mjs'
import { engineScript } from '../e2e/compare-script.mjs'
import { FFMPEG, enginePage, makeListeningCopy, serveEngine } from '../e2e/compare-page.mjs'
import { openWindow, stopAll } from '../../tests/e2e/window_driver.mjs'

const minutes = Number(process.argv[2] ?? 5)
const runs = Number(process.argv[3] ?? 5)
const shell = process.argv[4] ? resolve(process.argv[4]) : null
const dir = await mkdtemp(join(tmpdir(), 'quillmate-bench-compare-'))
const names = ['a', 'b', 'c']
const sources = ['anoisesrc=color=pink:seed=1', 'sine=frequency=220', 'anoisesrc=color=brown:seed=2']
const copies = names.map((n) => join(dir, `${n}.m4a`))
await Promise.all(names.map((n, i) => makeListeningCopy(copies[i], sources[i], minutes * 60, 900_000)))

/** The 1-minute load average and the running/all tasks, as /proc/loadavg gives them. */
async function load() {
  const [one, , , tasks] = (await readFile('/proc/loadavg', 'utf8')).trim().split(' ')
  return `${one} (${tasks})`
}

// ---- The main thread's processor time --------------------------------------

/** Our descendants' processes whose command name starts with `comm`, with their command lines. */
function descendants(comm) {
  const parent = new Map()
  const found = []
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8')
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'))
      parent.set(d, stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      if (name.startsWith(comm)) found.push(d)
    } catch {}
  }
  const ours = (pid) => {
    for (let p = pid, hops = 0; p && p !== '0' && hops < 64; p = parent.get(p), hops++) if (p === String(process.pid)) return true
    return false
  }
  return found.filter(ours).map((pid) => {
    let cmd = ''
    try { cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8') } catch {}
    return { pid, cmd }
  })
}

/** Nanoseconds a thread has run on a processor (the first field of its schedstat). */
function ranNs(pid) {
  try { return Number(readFileSync(`/proc/${pid}/task/${pid}/schedstat`, 'utf8').split(' ')[0]) } catch { return NaN }
}

/**
 * Samples the run time of every candidate main thread every few milliseconds,
 * on the epoch clock the page's stalls are given in. stop() answers the
 * samples of the thread that ran most meanwhile: the page's own.
 */
function sampleMainThreads(pids) {
  const series = new Map(pids.map((p) => [p, []]))
  const take = () => { const at = performance.timeOrigin + performance.now(); for (const [p, s] of series) s.push([at, ranNs(p)]) }
  take()
  const timer = setInterval(take, 4)
  return () => {
    clearInterval(timer)
    take()
    let best = []
    let most = -1
    for (const s of series.values()) {
      const ran = s.at(-1)[1] - s[0][1]
      if (ran > most) { most = ran; best = s }
    }
    return best
  }
}

/** The thread's milliseconds on a processor between two epoch times, from its samples. */
function ranBetween(samples, from, to) {
  const at = (t) => {
    let i = samples.findIndex(([x]) => x >= t)
    if (i < 0) return samples.at(-1)[1]
    if (i === 0) return samples[0][1]
    const [x0, y0] = samples[i - 1]
    const [x1, y1] = samples[i]
    return y0 + ((y1 - y0) * (t - x0)) / Math.max(x1 - x0, 1e-9)
  }
  return (at(to) - at(from)) / 1e6
}

/** A stat line's fields after the command name. */
const statFields = (path) => {
  const stat = readFileSync(path, 'utf8')
  return stat.slice(stat.lastIndexOf(')') + 2).split(' ')
}

/**
 * Milliseconds on a processor, user and kernel, of the processes `pids` but
 * their main threads: the process's own count keeps the threads that have
 * ended (a browser may start threads for one decode). The kernel counts in
 * ticks of 10 ms.
 */
function helperThreads(pids) {
  let user = 0
  let kernel = 0
  for (const pid of pids) {
    try {
      const all = statFields(`/proc/${pid}/stat`)
      const main = statFields(`/proc/${pid}/task/${pid}/stat`)
      user += Number(all[11]) - Number(main[11])
      kernel += Number(all[12]) - Number(main[12])
    } catch {}
  }
  return { user: user * 10, kernel: kernel * 10 }
}

/** Milliseconds on a processor, user and kernel, of the children this process has waited for. */
function childrenTime() {
  const f = statFields('/proc/self/stat')
  return { user: Number(f[13]) * 10, kernel: Number(f[14]) * 10 }
}

/** Milliseconds for `args` run on every copy at once. */
function ffmpegAtOnce(args) {
  const t0 = performance.now()
  return Promise.all(copies.map((copy) => new Promise((done, fail) => {
    const p = spawn(FFMPEG, ['-nostdin', '-v', 'error', '-i', copy, ...args, '-'], { stdio: ['ignore', 'ignore', 'inherit'] })
    p.on('error', fail)
    p.on('exit', (code) => (code === 0 ? done() : fail(new Error(`ffmpeg exited ${code}`))))
  }))).then(() => performance.now() - t0)
}
const bareDecodes = async () => {
  const before = childrenTime()
  const ms = await ffmpegAtOnce(['-f', 'f32le'])
  const after = childrenTime()
  return { ms, cpu: { user: after.user - before.user, kernel: after.kernel - before.kernel } }
}
const coreDecodes = () => ffmpegAtOnce(['-map', '0:a:0', '-ac', '1', '-ar', '22050', '-f', 'f32le'])

// What the page runs, as text, so that both browsers run the same code.
// setup: the bench's helpers on window.__bench; `base` is where the copies are.
const SETUP = `(names, base) => {
  const m = window.__compare
  const fetchCopy = async (key, signal) => new Uint8Array(await (await fetch(base + key + '.m4a', { signal, cache: 'no-store' })).arrayBuffer())
  const inputs = names.map((n) => ({ key: n, label: n, segments: [{ refStartS: 0, refEndS: 1e6, offsetS: 0 }], gainDb: 0 }))
  // The page's own loader: the copy's body read as a stream, with progress.
  const load = m.listeningCopyLoader(async (key) => base + key + '.m4a', (url, init) => fetch(url, { ...init, cache: 'no-store' }))
  const engine = () => new m.CompareEngine({ load })
  // The longest stretch between two turns of a message loop: the longest the page could not answer.
  const watchMainThread = () => {
    let last = performance.now(), longest = 0, on = true
    const ch = new MessageChannel()
    // Stretches over 50 ms, on the epoch clock, for their processor time.
    const gaps = []
    ch.port1.onmessage = () => {
      const now = performance.now()
      longest = Math.max(longest, now - last)
      if (now - last > 50 && gaps.length < 200) gaps.push([performance.timeOrigin + last, performance.timeOrigin + now])
      last = now
      if (on) ch.port2.postMessage(0)
    }
    ch.port2.postMessage(0)
    let longTasks = null
    let observer = null
    try {
      observer = new PerformanceObserver((list) => list.getEntries().forEach((e) => longTasks.push([performance.timeOrigin + e.startTime, e.duration])))
      observer.observe({ type: 'longtask', buffered: false })
      longTasks = []
    } catch {}
    return () => { on = false; observer?.disconnect(); return { stall: longest, gaps, longTasks } }
  }
  // An open as the panel does it, with a fresh engine and context: the copies
  // start loading; the open follows the core's comparison, which here is
  // either at once, or the bench's release, or the answer from a gate address.
  const open = async (gate) => {
    const e = engine()
    const stop = watchMainThread()
    // From the click, the engine's context made in it.
    const t0 = performance.now()
    e.prime()
    const primeMs = performance.now() - t0
    e.preload(names)
    if (gate === 'release') await new Promise((r) => { window.__bench.release = r }).then(() => delete window.__bench.release)
    else if (gate) await fetch(gate, { cache: 'no-store' })
    await e.open(inputs, names[0], 0)
    const ms = performance.now() - t0
    const main = stop()
    e.close()
    return { ms, primeMs, ...main }
  }
  // The browser's own output set-up, without the engine: a context and its first node.
  const outputSetup = async () => {
    const t0 = performance.now()
    const ctx = new AudioContext({ sampleRate: 44100 })
    ctx.createGain().connect(ctx.destination)
    const ms = performance.now() - t0
    await ctx.close()
    return ms
  }
  window.__bench = { m, names, inputs, fetchCopy, engine, open, outputSetup }
  return true
}`

const figures = {}
const note = (name, ms, at, extra = {}) => (figures[name] ??= []).push({ ms, load: at, ...extra })

const gate = { open: false, waiting: [] }

// The real window: the engine bundled as one script, put into the page
// through the driver; the copies served to it with CORS from loopback.
async function windowRun() {
  const script = await engineScript()
  const server = createServer(async (req, res) => {
    if (req.url === '/gate') {
      const answer = () => res.writeHead(200, { 'Access-Control-Allow-Origin': '*' }).end()
      return gate.open ? answer() : gate.waiting.push(answer)
    }
    const i = names.indexOf(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname.slice(1)).replace(/\.m4a$/, ''))
    if (i < 0) return res.writeHead(404).end()
    const body = await readFile(copies[i])
    res.writeHead(200, { 'Content-Type': 'audio/mp4', 'Content-Length': body.length, 'Access-Control-Allow-Origin': '*' }).end(body)
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const base = `http://127.0.0.1:${server.address().port}/`
  const loaded = (win) => win.until('the page', async () => (await win.execute('return document.readyState')) === 'complete', 60_000)
  // A desktop's GStreamer keeps its plugin registry from earlier runs; in a
  // fresh home the first audio output would scan every plugin (300-400 ms
  // more). A window opened first fills the registry the measured one reads.
  process.env.GST_REGISTRY = join(dir, 'gstreamer-registry.bin')
  const warm = await openWindow(shell)
  try {
    await loaded(warm)
    await warm.run('(done) => { const c = new AudioContext(); c.createGain().connect(c.destination); c.close().then(() => done(true)) }')
  } finally {
    await warm.close()
  }
  const w = await openWindow(shell)
  const run = async (body, ...args) => {
    const r = await w.run(`(done, ...args) => Promise.resolve((${body})(...args)).then((v) => done({ ok: v }), (e) => done({ err: String(e && e.message || e) }))`, ...args)
    if ('err' in r) throw new Error(r.err)
    return r.ok
  }
  try {
    await loaded(w)
    await w.execute(script)
    await run(SETUP, names, base)
    return { run, gate: `${base}gate`, hold: () => { gate.open = false }, release: () => { gate.open = true; gate.waiting.splice(0).forEach((g) => g()) }, close: async () => { await w.close(); stopAll(); server.close() } }
  } catch (e) {
    await w.close()
    stopAll()
    server.close()
    throw e
  }
}

const served = await serveEngine(Object.fromEntries(names.map((n, i) => [`${n}.m4a`, copies[i]])))
const browser = await launch()
let win = null
try {
  const { page } = await enginePage(browser, served.base)
  await page.evaluate(`(${SETUP})(${JSON.stringify(names)}, ${JSON.stringify(served.base)})`)
  if (shell) win = await windowRun()
  const inChromium = (fn, arg) => page.evaluate(`(${fn})(${JSON.stringify(arg)})`)
  const renderers = () => descendants('chrom').filter((p) => p.cmd.includes('--type=renderer')).map((p) => p.pid)
  const webProcesses = () => descendants('WebKitWebProces').map((p) => p.pid)
  // An open with its main thread's processor time over each stretch it did not answer.
  const measured = async (threads, opening) => {
    const pids = threads()
    const stop = sampleMainThreads(pids)
    const helpers = helperThreads(pids)
    const o = await opening()
    const samples = stop()
    const done = helperThreads(pids)
    o.helpers = { user: done.user - helpers.user, kernel: done.kernel - helpers.kernel }
    o.main = samples.length > 1 ? (samples.at(-1)[1] - samples[0][1]) / 1e6 : NaN
    const stretches = samples.length > 1 ? o.gaps.map(([a, b]) => ({ wall: b - a, ran: ranBetween(samples, a, b) })) : []
    const own = stretches.reduce((x, y) => (y.ran > x.ran ? y : x), { wall: 0, ran: 0 })
    // Each long task's wall time, and its own processor time from the samples.
    const longTasks = o.longTasks?.map(([at, wall]) => ({ wall, ran: samples.length > 1 ? ranBetween(samples, at, at + wall) : NaN }))
    return { ...o, own, longTasks }
  }
  for (let r = 0; r < runs; r++) {
    const bare = await bareDecodes()
    note('bare', bare.ms, await load(), { cpu: bare.cpu })
    let at = await load()
    let o = await measured(renderers, () => inChromium('(g) => window.__bench.open(g)', null))
    const chromiumOutput = await inChromium('() => window.__bench.outputSetup()')
    note('chromium', o.ms, at, { stall: o.stall, own: o.own, longTasks: o.longTasks, main: o.main, helpers: o.helpers, primeMs: o.primeMs, outputMs: chromiumOutput })
    if (win) {
      at = await load()
      o = await measured(webProcesses, () => win.run('(g) => window.__bench.open(g)', null))
      const windowOutput = await win.run('() => window.__bench.outputSetup()')
      note('window', o.ms, at, { stall: o.stall, own: o.own, main: o.main, helpers: o.helpers, primeMs: o.primeMs, outputMs: windowOutput })
    }
    // A first comparison: the core decodes the copies for their alignment
    // while the page loads them, and the page's open follows the core's answer.
    at = await load()
    const opening = measured(renderers, () => inChromium('(g) => window.__bench.open(g)', 'release'))
    note('core decoding', await coreDecodes(), at)
    await page.waitForFunction(() => window.__bench.release)
    await page.evaluate(() => window.__bench.release())
    o = await opening
    note('first (chromium)', o.ms, at, { stall: o.stall, own: o.own, longTasks: o.longTasks })
    if (win) {
      at = await load()
      win.hold()
      const opening = measured(webProcesses, () => win.run('(g) => window.__bench.open(g)', win.gate))
      await coreDecodes()
      win.release()
      o = await opening
      note('first (window)', o.ms, at, { stall: o.stall, own: o.own })
    }
  }

  // One more open in chromium, traced: a stretch the main thread was busy is
  // its own work only as far as the thread ran (a busy machine takes the
  // processor away in between), so the trace tells both apart.
  const tracePath = join(dir, 'trace.json')
  await browser.startTracing(page, { path: tracePath, categories: ['toplevel', 'devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'blink', 'webaudio'] })
  await inChromium('(g) => window.__bench.open(g)', null)
  await browser.stopTracing()
  const traced = JSON.parse(await readFile(tracePath, 'utf8'))
  const events = traced.traceEvents ?? traced
  const mains = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}/${e.tid}`))
  const mainTasks = events.filter((e) => e.ph === 'X' && e.name === 'RunTask' && mains.has(`${e.pid}/${e.tid}`))
  const longest = (key) => Math.max(0, ...mainTasks.map((e) => (e[key] ?? 0) / 1000))
  // What the task that took the most processor time spent most of it in.
  const busiest = mainTasks.reduce((a, e) => ((e.tdur ?? 0) > (a?.tdur ?? -1) ? e : a), null)
  const onMain = events.filter((e) => e.ph === 'X' && mains.has(`${e.pid}/${e.tid}`) && e.name !== 'RunTask')
  const within = busiest ? onMain.filter((e) => e.ts >= busiest.ts && e.ts + (e.dur ?? 0) <= busiest.ts + busiest.dur) : []
  const inside = within.sort((a, b) => (b.dur ?? 0) - (a.dur ?? 0)).slice(0, 3).map((e) => `${e.name} ${Math.round(e.dur / 1000)} ms`).join(', ')
  // The main thread's tasks by what posted them: the browser's decode
  // completions (each makes a piece's AudioBuffer), the message port (the
  // engine's puts and the bench's watcher), the fetch's body, the rest.
  const posted = events.filter((e) => e.ph === 'X' && e.name === 'ThreadControllerImpl::RunTask' && mains.has(`${e.pid}/${e.tid}`))
  const kinds = { 'decode completions': /DecodeOnBackgroundThread/, 'message port': /PostDispatchNextMessageFromPipe/, 'fetch body': /BeginRead|OnReadable|Notify/, 'garbage collection': /Sweeper|Marker|GC/ }
  const byKind = new Map()
  for (const e of posted) {
    const from = String(e.args?.src_func ?? '')
    const kind = Object.entries(kinds).find(([, re]) => re.test(from))?.[0] ?? 'the rest'
    const k = byKind.get(kind) ?? { n: 0, wall: 0, ran: 0, longest: 0 }
    k.n++
    k.wall += e.dur / 1000
    k.ran += (e.tdur ?? 0) / 1000
    k.longest = Math.max(k.longest, e.dur / 1000)
    byKind.set(kind, k)
  }

  // Each stage of an open alone, in chromium.
  for (let r = 0; r < runs; r++) {
    for (const [name, fn] of Object.entries({
      fetch: `async () => { const b = window.__bench; const t0 = performance.now(); b.bytes = await Promise.all(b.names.map((n) => b.fetchCopy(n))); return performance.now() - t0 }`,
      'parse+rewrap': `async () => { const b = window.__bench; const t0 = performance.now(); b.bytes.map((x) => b.m.toAdts(b.m.parseMp4(x))); return performance.now() - t0 }`,
      // In pieces, as the engine decodes: two a decoder.
      decode: `async () => { const b = window.__bench; const ctx = new AudioContext({ sampleRate: 44100 }); const pool = b.m.decodersFor(ctx); const t0 = performance.now(); await Promise.all(b.bytes.map((x) => b.m.decodeCopy(x, (d) => pool.decode(d), b.m.piecesOn(ctx, 2 * pool.size)))); const ms = performance.now() - t0; await ctx.close(); return ms }`,
      // The browser's decoder alone: each whole copy in one call, on a context of its own.
      'decode whole': `async () => { const b = window.__bench; const adts = b.bytes.map((x) => b.m.toAdts(b.m.parseMp4(x))); const t0 = performance.now(); await Promise.all(adts.map((a) => new OfflineAudioContext(1, 1, 44100).decodeAudioData(a.buffer))); return performance.now() - t0 }`,
    })) {
      const at = await load()
      const pids = renderers()
      const before = helperThreads(pids)
      const ms = await page.evaluate(`(${fn})()`)
      const after = helperThreads(pids)
      note(`stage: ${name}`, ms, at, { helpers: { user: after.user - before.user, kernel: after.kernel - before.kernel } })
    }
  }

  // Switching while playing: the longest synchronous select, and the main thread meanwhile.
  const switching = await page.evaluate(async () => {
    const { names, inputs } = window.__bench
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
    const engine = window.__bench.engine()
    await engine.open(inputs, 'a', 30)
    engine.play()
    // A fast machine turns the loop hundreds of thousands of times here:
    // only the longest stretch and the count over 16 ms are kept.
    let stall = 0
    let over16 = 0
    let last = performance.now()
    let looping = true
    const channel = new MessageChannel()
    channel.port1.onmessage = () => {
      const now = performance.now()
      stall = Math.max(stall, now - last)
      if (now - last > 16) over16++
      last = now
      if (looping) channel.port2.postMessage(0)
    }
    channel.port2.postMessage(0)
    const selects = []
    for (let i = 0; i < 30; i++) {
      await new Promise((r) => setTimeout(r, 60))
      const t0 = performance.now()
      engine.select(names[(i + 1) % 3])
      selects.push(performance.now() - t0)
    }
    engine.tick()
    const t0 = performance.now()
    engine.tick()
    const tick = performance.now() - t0
    looping = false
    engine.close()
    return { select: { median: median(selects), worst: Math.max(...selects) }, tick, stall, over16 }
  })

  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
  const f = (x) => `${Math.round(x)} ms`
  const med = (name) => median(figures[name].map((x) => x.ms))
  console.log(`three ${minutes}-minute versions, ${runs} runs, ${cpus().length} cores; each figure with the load average (running/all tasks) when it was taken`)
  for (const [name, list] of Object.entries(figures)) {
    const each = list
      .map((x) => `${f(x.ms)} @ ${x.load}${x.stall !== undefined ? `, stall ${f(x.stall)}` : ''}${x.own?.wall ? ` (busiest stretch ${f(x.own.ran)} on a processor in ${f(x.own.wall)})` : ''}`)
      .join('; ')
    console.log(`  ${name.padEnd(18)} median ${f(med(name))}: ${each}`)
  }
  const longTasks = [...figures.chromium, ...figures['first (chromium)']].flatMap((x) => x.longTasks ?? [])
  const tasks = longTasks.map((x) => x.wall)
  const mostRan = Math.max(0, ...longTasks.map((x) => x.ran).filter(Number.isFinite))
  console.log(`chromium, one traced open: the longest main-thread task took ${f(longest('dur'))} of wall time; the most processor time any task took is ${f(longest('tdur'))}${inside ? ` (inside it: ${inside})` : ''}`)
  console.log(`chromium, the traced open's main-thread tasks by what posted them: ${[...byKind].sort((a, b) => b[1].ran - a[1].ran).map(([kind, k]) => `${kind} ${k.n} tasks, ${f(k.ran)} on a processor (longest ${f(k.longest)})`).join('; ')}`)
  console.log(`chromium long tasks (>50 ms) during the opens: ${tasks.length}, ${tasks.filter((x) => x > 100).length} over 100 ms${tasks.length ? `, longest ${f(Math.max(...tasks))}; the most processor time in one ${f(mostRan)}` : ''}`)
  // Processor time: where a browser's open spends it, against FFmpeg's for the same copies.
  const cpu = (x) => `${f(x.user + x.kernel)} (${Math.round((100 * x.kernel) / Math.max(1, x.user + x.kernel))} % in the kernel)`
  const medianOf = (name, get) => median((figures[name] ?? []).map(get).filter(Number.isFinite))
  for (const name of ['chromium', ...(win ? ['window'] : [])]) {
    console.log(`${name}: the engine's part of the click (in the figures above) median ${f(medianOf(name, (x) => x.primeMs))}, longest ${f(Math.max(...figures[name].map((x) => x.primeMs)))}; the browser's output set-up alone (a context and its first node, no engine) median ${f(medianOf(name, (x) => x.outputMs))}, longest ${f(Math.max(...figures[name].map((x) => x.outputMs)))}`)
  }
  console.log('processor time, medians:')
  console.log(`  three bare decodes at once: ${cpu({ user: medianOf('bare', (x) => x.cpu.user), kernel: medianOf('bare', (x) => x.cpu.kernel) })}`)
  for (const name of ['chromium', ...(win ? ['window'] : []), 'stage: decode', 'stage: decode whole']) {
    const main = medianOf(name, (x) => x.main)
    console.log(`  ${name}: ${Number.isFinite(main) ? `main thread ${f(main)}, ` : ''}its other threads ${cpu({ user: medianOf(name, (x) => x.helpers.user), kernel: medianOf(name, (x) => x.helpers.kernel) })}`)
  }
  console.log(`switching: select ${switching.select.median.toFixed(2)} ms / ${switching.select.worst.toFixed(2)} ms; a resync tick ${switching.tick.toFixed(2)} ms; longest main-thread stretch ${f(switching.stall)}, ${switching.over16} over 16 ms`)

  // One line per goal. A ratio is the median of the ratios within each run
  // (both figures taken under the same load); the ratio of the medians is beside it.
  const loads = (...names) => {
    const xs = names.flatMap((n) => figures[n] ?? []).map((x) => Number.parseFloat(x.load))
    return `load ${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)}`
  }
  const perRun = (a, b) => median(figures[a].map((x, i) => x.ms / figures[b][i].ms))
  const verdict = (ok) => (ok ? 'holds' : 'MISSED')
  const goals = []
  const ratioGoal = (what, a, b, goal) => {
    const r = perRun(a, b)
    goals.push(`${what}: ${f(med(a))} against ${f(med(b))}, ${r.toFixed(2)}× (of medians ${(med(a) / med(b)).toFixed(2)}×), goal ${goal}×, ${loads(a, b)}: ${verdict(r <= goal)}`)
  }
  if (win) ratioGoal('real window, click to ready / three bare decodes at once', 'window', 'bare', 2)
  ratioGoal('chromium, click to ready / three bare decodes at once', 'chromium', 'bare', 1.5)
  ratioGoal('first comparison / later one, chromium', 'first (chromium)', 'chromium', 1.3)
  if (win) ratioGoal('first comparison / later one, real window', 'first (window)', 'window', 1.3)
  for (const browser of ['chromium', ...(win ? ['window'] : [])]) {
    const opens = [browser, `first (${browser})`]
    const all = opens.flatMap((n) => figures[n])
    const busiest = all.reduce((x, y) => ((y.own?.ran ?? 0) > (x.own?.ran ?? 0) ? y : x))
    const wall = Math.max(...all.map((x) => x.stall))
    const ran = busiest.own?.ran ?? NaN
    goals.push(`main thread's own work in one stretch, ${browser}: ${f(ran)} on a processor (that stretch ${f(busiest.own?.wall ?? 0)} of wall time; the longest stretch ${f(wall)}), goal 100 ms, ${loads(...opens)}: ${Number.isFinite(ran) ? verdict(ran <= 100) : 'not measured'}`)
  }
  goals.push(`chromium's traced open, the task with the most processor time: ${f(longest('tdur'))}, goal 100 ms: ${verdict(longest('tdur') <= 100)}`)
  goals.push(`chromium's long tasks during the opens (long task observer): ${tasks.filter((x) => x > 100).length} over 100 ms of wall time of ${tasks.length} over 50 ms, goal none over 100 ms, ${loads('chromium', 'first (chromium)')}: ${verdict(!tasks.some((x) => x > 100))}`)
  goals.push(`chromium's long tasks during the opens, own work: the most processor time in one ${f(mostRan)}, goal 100 ms, ${loads('chromium', 'first (chromium)')}: ${verdict(mostRan <= 100)}`)
  console.log('goals:')
  for (const g of goals) console.log(`  ${g}`)
  console.log('  (the core\'s own goal, a cold comparison within its decodes at once plus the aligning, is reported by vantry_songs_bench_compare_bench)')
} finally {
  await win?.close()
  await browser.close()
  await served.stop()
  await rm(dir, { recursive: true, force: true })
}
