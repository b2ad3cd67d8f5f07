// The A/B player: every version of a comparison plays at once on one shared
// playhead, all muted but the one heard, so a switch is a gain fade on sources
// that already run. Everything is scheduled on the audio context's clock; the
// only timer is the resync tick.
import { errorText } from '../lib/errors'
import { CopyDecode, DecoderPool, PIECE_FRAMES, type Pieces } from './decode'
import { loopIn, mapLoop, mapStrict, mapTime, nextEntry, type Loop, type Segment } from './timemap'

export const LEAD_S = 0.03
export const CROSSFADE_S = 0.015
export const TOLERANCE_S = 0.01
export const TICK_MS = 250
export const MASTER_OUT_S = 0.008
export const MASTER_IN_S = 0.002

export const dbToGain = (db: number) => 10 ** (db / 20)

/** The rate of every listening copy: a context at it decodes them without resampling. */
export const LISTENING_RATE = 44100

function realtimeContext(): AudioContext {
  try {
    return new AudioContext({ sampleRate: LISTENING_RATE })
  } catch {
    return new AudioContext()
  }
}

/** About 3 s of stereo audio, 1 MiB, written in one task: a few milliseconds. */
export const PUT_FRAMES = 1 << 17

/** Decoding in pieces, joined into one buffer of the context; at most `count` pieces a copy, when given. */
export function piecesOn(ctx: BaseAudioContext, count?: number): Pieces<AudioBuffer> {
  return {
    frames: PIECE_FRAMES,
    count,
    sampleRate: ctx.sampleRate,
    perPut: PUT_FRAMES,
    create: (like, length) => ctx.createBuffer(like.numberOfChannels, length, like.sampleRate),
    put(out, part, from, count, at) {
      for (let c = 0; c < out.numberOfChannels; c++) out.copyToChannel(part.getChannelData(c).subarray(from, from + count), c, at)
    },
  }
}

/** At most this many decoding contexts: more gain nothing on the copies' few pieces at once. */
export const MAX_DECODERS = 8

/**
 * Decoders for buffers that play in `ctx`: contexts of their own at its rate,
 * about one per processor, since a browser may decode one call at a time per
 * context. Without offline contexts, the context itself decodes.
 */
export function decodersFor(ctx: BaseAudioContext, processors = globalThis.navigator?.hardwareConcurrency || 4): DecoderPool<AudioBuffer> {
  if (typeof OfflineAudioContext !== 'function') return new DecoderPool([(data) => ctx.decodeAudioData(data)])
  const count = Math.min(Math.max(1, processors), MAX_DECODERS)
  return new DecoderPool(
    Array.from({ length: count }, () => {
      const own = new OfflineAudioContext(1, 1, ctx.sampleRate)
      return (data: ArrayBuffer) => own.decodeAudioData(data)
    }),
  )
}

export interface VersionInput {
  key: string
  label: string
  segments: Segment[]
  gainDb: number
}

export type EngineStatus = 'idle' | 'loading' | 'ready' | 'playing' | 'paused' | 'error'

export interface EngineState {
  status: EngineStatus
  loading: { key: string; done: number; total: number; decoded: boolean }[]
  active: string | null
  positionS: number
  durationS: number
  loop: { startS: number; endS: number } | null
  error: string | null
}

/**
 * Fetches a copy's bytes. Progress may hand on the copy's first `done` bytes
 * as they arrive (each report at least those of the one before), so decoding
 * can start before the whole copy is in.
 */
export type Loader = (
  key: string,
  progress: (done: number, total: number, arrived?: Uint8Array) => void,
  signal: AbortSignal,
) => Promise<Uint8Array>

export interface EngineTimers {
  setInterval(fn: () => void, ms: number): unknown
  clearInterval(handle: unknown): void
}

export interface EngineDeps {
  load: Loader
  /** A non-real-time context has no resync timer and stays open on close. */
  createContext?: () => BaseAudioContext
  /** Decoders for buffers of the context; by default `decodersFor`. */
  createDecoders?: (ctx: BaseAudioContext) => DecoderPool<AudioBuffer>
  doc?: Document | null
  timers?: EngineTimers
}

interface Version {
  input: VersionInput
  buffer: AudioBuffer | null
  /** Own time before the buffer's first sample. */
  headS: number
  durationS: number
  bytes: { done: number; total: number }
  level: GainNode | null
  mute: GainNode | null
  muteTo: number
  src: AudioBufferSourceNode | null
  startCtx: number
  startOwn: number
  srcLoop: Loop | null
}

/** A copy being fetched and decoded, for whichever open asks for it. */
interface Load {
  abort: AbortController
  progress: { done: number; total: number }
  listeners: Set<() => void>
  result: Promise<{ buffer: AudioBuffer; headS: number }>
}

const mod = (x: number, m: number) => ((x % m) + m) % m
const sameLoop = (a: Loop | null, b: Loop | null) =>
  a === b || (a !== null && b !== null && Math.abs(a.s - b.s) <= 1e-6 && Math.abs(a.e - b.e) <= 1e-6)

export class CompareEngine {
  private ctx: BaseAudioContext | null = null
  private master: GainNode | null = null
  private decoders: DecoderPool<AudioBuffer> | null = null
  private versions: Version[] = []
  private readonly cache = new Map<string, { buffer: AudioBuffer; headS: number }>()
  private readonly loads = new Map<string, Load>()
  private status: EngineStatus = 'idle'
  private error: string | null = null
  private activeKey: string | null = null
  private clockKey: string | null = null
  private clockCtx = 0
  private clockOwn = 0
  private loop: Loop | null = null
  private fadeEnd = 0
  private masterEnd = 0
  private timer: unknown = null
  private openSeq = 0
  private readonly listeners = new Set<(s: EngineState) => void>()
  private hasRun = false
  private watching = false
  private readonly doc: Document | null
  private readonly timers: EngineTimers
  private readonly onVisibility = () => {
    if (this.doc?.hidden) this.pause()
  }

  constructor(private readonly deps: EngineDeps) {
    this.doc = deps.doc === undefined ? (typeof document === 'undefined' ? null : document) : deps.doc
    this.timers = deps.timers ?? {
      setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
      clearInterval: (h) => globalThis.clearInterval(h as number),
    }
  }

  private get realtime(): boolean {
    return this.ctx !== null && !('startRendering' in this.ctx)
  }

  private get now(): number {
    return this.ctx?.currentTime ?? 0
  }

  private get pool(): DecoderPool<AudioBuffer> {
    this.decoders ??= (this.deps.createDecoders ?? decodersFor)(this.ctx!)
    return this.decoders
  }

  /**
   * The master gain, made on first use: a context's first node sets up the
   * browser's audio output, which in WebKitGTK holds the page 40-450 ms, so
   * it is made once the copies are coming rather than in the click.
   */
  private output(): GainNode {
    if (!this.master) {
      this.master = this.ctx!.createGain()
      this.master.connect(this.ctx!.destination)
    }
    return this.master
  }

  private find(key: string | null): Version | undefined {
    return this.versions.find((v) => v.input.key === key)
  }

  private get clock(): Version | undefined {
    return this.find(this.clockKey)
  }

  private get active(): Version | undefined {
    return this.find(this.activeKey)
  }

  private get playing(): boolean {
    return this.status === 'playing'
  }

  // Lifecycle

  /** Makes the audio context ready; call from a user action so that audio may start. */
  prime(): void {
    try {
      const session = (globalThis.navigator as { audioSession?: { type: string } } | undefined)?.audioSession
      if (session) session.type = 'playback'
    } catch {
      // Not every platform lets the page choose.
    }
    if (!this.ctx || (this.ctx as AudioContext).state === 'closed') {
      const ctx = this.deps.createContext ? this.deps.createContext() : realtimeContext()
      this.ctx = ctx
      this.master = null
      this.decoders = null
      this.dropLoads(() => true)
      this.cache.clear()
      this.hasRun = ctx.state === 'running'
      ctx.onstatechange = () => {
        if (ctx !== this.ctx || !this.realtime) return
        if (ctx.state === 'running') this.hasRun = true
        else if (this.hasRun && this.playing) this.pause()
      }
    }
    if (this.realtime && this.ctx.state === 'suspended') (this.ctx as AudioContext).resume().catch(() => {})
    if (!this.watching && this.doc) {
      this.doc.addEventListener('visibilitychange', this.onVisibility)
      this.watching = true
    }
  }

  /**
   * Starts fetching and decoding copies an `open` soon asks for, before their
   * alignment is known; changes no state. Call after `prime`.
   */
  preload(keys: string[]): void {
    if (!this.ctx) return
    for (const key of keys) this.startLoad(key)
  }

  /** The copy's running load, or a new one; null when its buffer is cached. */
  private startLoad(key: string): Load | null {
    if (this.cache.has(key)) return null
    const running = this.loads.get(key)
    if (running) return running
    const ctx = this.ctx!
    const abort = new AbortController()
    const load: Load = { abort, progress: { done: 0, total: 0 }, listeners: new Set(), result: null! }
    load.result = (async () => {
      // Two pieces a decoder: few calls, each with its own set-up, yet the decoders stay busy to the end.
      const pool = this.pool
      const copy = new CopyDecode((data) => pool.decode(data, abort.signal), piecesOn(ctx, 2 * pool.size))
      let bytes: Uint8Array
      try {
        bytes = await this.deps.load(
          key,
          (done, total, arrived) => {
            if (ctx === this.ctx) this.output()
            load.progress = { done, total }
            for (const l of load.listeners) l()
            if (arrived) copy.arrived(arrived, total)
          },
          abort.signal,
        )
        abort.signal.throwIfAborted()
      } catch (e) {
        // Pieces still waiting for a decoder are not decoded.
        copy.stop()
        abort.abort()
        throw e
      }
      return copy.finish(bytes)
    })()
    const settle = () => {
      if (this.loads.get(key) === load) this.loads.delete(key)
    }
    load.result.then((r) => {
      if (this.loads.get(key) === load) this.cache.set(key, r)
      settle()
    }, settle)
    this.loads.set(key, load)
    return load
  }

  private dropLoads(drop: (key: string) => boolean): void {
    for (const [key, load] of [...this.loads]) {
      if (!drop(key)) continue
      load.abort.abort()
      this.loads.delete(key)
    }
  }

  /** Loads and decodes the versions (reusing cached buffers); resolves once all are ready. */
  async open(inputs: VersionInput[], activeKey: string | null, startS: number): Promise<void> {
    this.prime()
    const seq = ++this.openSeq
    this.stopTimer()
    this.teardown()
    const keys = new Set(inputs.map((i) => i.key))
    this.dropLoads((k) => !keys.has(k))
    for (const k of [...this.cache.keys()]) if (!keys.has(k)) this.cache.delete(k)
    this.versions = inputs.map((input) => {
      const hit = this.cache.get(input.key)
      return {
        input: { ...input, segments: [...input.segments] },
        buffer: hit?.buffer ?? null,
        headS: hit?.headS ?? 0,
        durationS: hit ? hit.buffer.duration + hit.headS : 0,
        bytes: { ...(this.loads.get(input.key)?.progress ?? { done: 0, total: 0 }) },
        level: null,
        mute: null,
        muteTo: 0,
        src: null,
        startCtx: 0,
        startOwn: 0,
        srcLoop: null,
      }
    })
    this.activeKey = keys.has(activeKey ?? '') ? activeKey : (inputs[0]?.key ?? null)
    this.clockKey = this.activeKey
    this.loop = null
    this.status = 'loading'
    this.error = null
    this.emit()

    const ctx = this.ctx!
    const current = () => seq === this.openSeq
    try {
      await Promise.all(
        this.versions
          .filter((v) => !v.buffer)
          .map(async (v) => {
            const load = this.startLoad(v.input.key)!
            const progress = () => {
              if (!current()) return
              v.bytes = { ...load.progress }
              this.emit()
            }
            load.listeners.add(progress)
            try {
              const { buffer, headS } = await load.result
              if (!current()) return
              v.buffer = buffer
              v.headS = headS
              v.durationS = buffer.duration + headS
              this.emit()
            } catch (e) {
              throw new Error(`${v.input.label}: ${errorText(e)}`)
            } finally {
              load.listeners.delete(progress)
            }
          }),
      )
    } catch (e) {
      if (current()) {
        this.status = 'error'
        this.error = errorText(e)
        this.emit()
        throw e
      }
      return
    }
    if (!current()) return
    for (const v of this.versions) {
      v.level = ctx.createGain()
      v.level.gain.value = dbToGain(v.input.gainDb)
      v.mute = ctx.createGain()
      v.muteTo = v.input.key === this.activeKey ? 1 : 0
      v.mute.gain.value = v.muteTo
      v.level.connect(v.mute).connect(this.output())
    }
    this.clockKey = this.activeKey
    const a = this.active
    this.clockOwn = a ? Math.min(Math.max(startS, 0), a.durationS) : 0
    this.status = 'ready'
    this.emit()
  }

  close(): void {
    this.openSeq++
    this.dropLoads(() => true)
    this.teardown()
    this.versions = []
    this.cache.clear()
    this.stopTimer()
    if (this.watching) this.doc?.removeEventListener('visibilitychange', this.onVisibility)
    this.watching = false
    if (this.ctx && this.realtime) {
      ;(this.ctx as AudioContext).close().catch(() => {})
      this.ctx = null
      this.master = null
      this.decoders = null
    }
    this.status = 'idle'
    this.loop = null
    this.emit()
  }

  private teardown(): void {
    for (const v of this.versions) {
      this.stopVersion(v, this.now)
      v.level?.disconnect()
      v.mute?.disconnect()
      v.level = v.mute = null
    }
  }

  // Transport

  play(): void {
    if (this.status !== 'ready' && this.status !== 'paused') return
    this.prime()
    const c = this.clock
    if (!c) return
    if (!this.loop && this.clockOwn >= c.durationS - 0.001) this.clockOwn = 0
    const a = Math.max(this.now + LEAD_S, this.masterEnd)
    this.clockCtx = a
    this.status = 'playing'
    this.startAll(a)
    this.masterIn(a)
    this.startTimer()
    this.emit()
  }

  pause(): void {
    if (!this.playing) return
    const s = Math.max(this.now + LEAD_S, this.masterEnd)
    this.masterOut(s)
    const end = s + MASTER_OUT_S
    this.clockOwn = this.clockAt(end)
    for (const v of this.versions) this.stopVersion(v, end)
    this.status = 'paused'
    this.stopTimer()
    this.emit()
  }

  toggle(): void {
    if (this.playing) this.pause()
    else this.play()
  }

  select(key: string): void {
    const v = this.find(key)
    if (!v || key === this.activeKey) return
    if (this.status === 'loading' || this.status === 'idle' || this.status === 'error') {
      this.activeKey = this.clockKey = key
      this.emit()
      return
    }
    const c = this.clock
    if (!this.playing) {
      if (c) {
        const m = mapStrict(c.input.segments, v.input.segments, this.clockOwn)
        if (m !== null && m >= 0 && m < v.durationS) {
          if (this.loop) this.loop = this.mapLoop(v)
          this.clockKey = key
          this.clockOwn = m
        }
      }
      this.activeKey = key
      this.fadeMutes(null)
      this.emit()
      return
    }
    const i = Math.max(this.now + LEAD_S, this.fadeEnd)
    const d = this.desired(v, i)
    if (d === null) {
      this.stopVersion(v, i)
      this.scheduleNext(v, i)
    } else {
      this.takeClock(v, i, d)
    }
    this.activeKey = key
    this.fadeMutes(i)
    this.emit()
  }

  seek(t: number): void {
    if (this.status !== 'ready' && this.status !== 'paused' && !this.playing) return
    const a = this.active
    if (!a) return
    t = Math.min(Math.max(t, 0), a.durationS)
    if (this.loop && !(this.clockKey === this.activeKey && t >= this.loop.s && t < this.loop.e)) this.loop = null
    this.jump(t)
  }

  setGain(key: string, db: number): void {
    const v = this.find(key)
    if (!v) return
    v.input.gainDb = db
    v.level?.gain.setTargetAtTime(dbToGain(db), this.now, 0.005)
  }

  setLoop(range: { startS: number; endS: number } | null): void {
    if (this.status !== 'ready' && this.status !== 'paused' && !this.playing) return
    if (!range) {
      if (this.playing && this.loop) {
        const t = this.now
        this.clockOwn = this.clockAt(t)
        this.clockCtx = t
        const c = this.clock
        const at = c ? this.actual(c, t) : null
        if (c?.src && at !== null) {
          // Keeps running from where it is, no longer wrapping.
          c.src.loop = false
          c.startCtx = t
          c.startOwn = at
          c.srcLoop = null
        }
        this.loop = null
        this.resyncMuted(t + LEAD_S, true)
      }
      this.loop = null
      this.emit()
      return
    }
    const a = this.active
    if (!a || !this.ctx) return
    const sr = this.ctx.sampleRate
    const s = Math.round(Math.min(Math.max(range.startS, a.headS), a.durationS) * sr) / sr
    const e = Math.round(Math.min(Math.max(range.endS, 0), a.durationS) * sr) / sr
    if (e - s < 1 / sr) return
    if (!this.playing) {
      this.loop = { s, e }
      if (this.clockKey !== this.activeKey || this.clockOwn < s || this.clockOwn >= e) {
        this.clockKey = this.activeKey
        this.clockOwn = s
      }
      this.emit()
      return
    }
    const t = this.now
    const at = this.clockKey === this.activeKey ? this.actual(a, t) : null
    const p = this.clockAt(t)
    if (a.src && at !== null && p >= s && p < e) {
      a.startCtx = t
      a.startOwn = at
      a.src.loop = true
      a.src.loopStart = Math.max(0, s - a.headS)
      a.src.loopEnd = e - a.headS
      a.srcLoop = { s, e }
      this.loop = { s, e }
      this.rebase(a, t)
      this.resyncMuted(t + LEAD_S, true)
      this.emit()
      return
    }
    this.loop = { s, e }
    this.clockKey = this.activeKey
    this.jump(s)
  }

  private jump(t: number): void {
    this.clockKey = this.activeKey
    if (!this.playing) {
      this.clockOwn = t
      this.emit()
      return
    }
    const a = Math.max(this.now + LEAD_S, this.masterEnd)
    this.masterOut(a)
    const b = a + MASTER_OUT_S
    this.clockCtx = b
    this.clockOwn = t
    this.startAll(b)
    this.masterIn(b)
    this.emit()
  }

  /** The resync timer's body: keeps the muted versions in step and ends playback at the end. */
  tick(): void {
    if (!this.playing) return
    const t = this.now
    const s = t + LEAD_S
    const c = this.clock
    if (!c) return
    if (!this.loop && this.clockAt(t) >= c.durationS) {
      this.ended()
      return
    }
    const a = this.active
    if (a && this.activeKey !== this.clockKey) {
      const d = this.desired(a, s)
      if (d !== null) {
        this.takeClock(a, s, d)
      } else {
        this.check(a, s, false)
      }
    }
    this.resyncMuted(s, false)
    this.emit()
  }

  // Snapshot and listeners

  state(): EngineState {
    const a = this.active
    const c = this.clock
    let p = this.clockOwn
    if (this.playing && this.ctx) {
      const ac = this.ctx as AudioContext
      const latency = (ac.outputLatency || 0) + (ac.baseLatency || 0)
      p = this.clockAt(Math.max(this.clockCtx, this.now - latency))
    }
    if (a && c && a !== c) p = mapTime(c.input.segments, a.input.segments, p)
    const dur = a?.durationS ?? 0
    p = Math.min(Math.max(p, 0), dur)
    let loop: Loop | null = null
    if (this.loop && a) loop = a === c ? this.loop : this.mapLoop(a)
    return {
      status: this.status,
      loading: this.versions.map((v) => ({ key: v.input.key, done: v.bytes.done, total: v.bytes.total, decoded: v.buffer !== null })),
      active: this.activeKey,
      positionS: p,
      durationS: dur,
      loop: loop ? { startS: loop.s, endS: loop.e } : null,
      error: this.error,
    }
  }

  onChange(listener: (s: EngineState) => void): () => void {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  private emit(): void {
    if (this.listeners.size === 0) return
    const s = this.state()
    for (const l of [...this.listeners]) l(s)
  }

  // Clock, positions, loops

  private wrap(x: number, loop: Loop | null, from: number): number {
    if (loop && loop.e > from && x >= loop.e) return loop.s + mod(x - loop.s, loop.e - loop.s)
    return x
  }

  private clockAt(t: number): number {
    return this.wrap(this.clockOwn + (t - this.clockCtx), this.loop, this.clockOwn)
  }

  /** Where a version should be at context time t; null where it has no material. */
  private desired(v: Version, t: number): number | null {
    const c = this.clock
    if (!c) return null
    const p = this.playing ? this.clockAt(t) : this.clockOwn
    const own = v === c ? p : mapStrict(c.input.segments, v.input.segments, p)
    return own !== null && own >= 0 && own < v.durationS ? own : null
  }

  /** Where a version's running source is at context time t. */
  private actual(v: Version, t: number): number | null {
    if (!v.src || t < v.startCtx) return null
    const x = this.wrap(v.startOwn + (t - v.startCtx), v.srcLoop, v.startOwn)
    return x < v.durationS ? x : null
  }

  private get rate(): number {
    return this.ctx?.sampleRate ?? LISTENING_RATE
  }

  private mapLoop(v: Version): Loop {
    return mapLoop(this.clock!.input.segments, v.input.segments, this.loop!, this.rate)
  }

  /** The loop a version's source should have: none where its mapped loop is not one stretch. */
  private loopFor(v: Version): Loop | null {
    if (!this.loop) return null
    const c = this.clock
    if (!c || v === c) return this.loop
    return loopIn(c.input.segments, v.input.segments, this.loop, this.rate, v.headS, v.durationS)
  }

  // Sources

  private startVersion(v: Version, t: number, own: number, loop: Loop | null): void {
    this.stopVersion(v, t)
    if (!v.buffer || !v.level || !this.ctx) return
    const src = this.ctx.createBufferSource()
    src.buffer = v.buffer
    if (loop) {
      src.loop = true
      src.loopStart = Math.max(0, loop.s - v.headS)
      src.loopEnd = loop.e - v.headS
    }
    src.connect(v.level)
    src.start(t + Math.max(0, v.headS - own), Math.max(0, own - v.headS))
    v.src = src
    v.startCtx = t
    v.startOwn = own
    v.srcLoop = loop
    src.onended = () => {
      if (v.src !== src) return
      if (this.playing && !this.loop && v.input.key === this.clockKey && v.input.key === this.activeKey) this.ended()
    }
  }

  private stopVersion(v: Version, t: number): void {
    const src = v.src
    if (!src) return
    v.src = null
    try {
      src.stop(Math.max(t, this.now))
    } catch {
      // Already stopped.
    }
  }

  private ended(): void {
    const c = this.clock
    this.clockOwn = c?.durationS ?? 0
    for (const v of this.versions) this.stopVersion(v, this.now)
    this.status = 'paused'
    this.stopTimer()
    this.emit()
  }

  private scheduleNext(v: Version, t: number): void {
    if (!this.playing) return
    const c = this.clock
    if (!c) return
    const p = this.clockAt(t)
    if (v === c) {
      if (p < 0) this.startVersion(v, t - p, 0, this.loopFor(v))
      return
    }
    const entry = nextEntry(c.input.segments, v.input.segments, p, v.durationS)
    if (!entry) return
    if (this.loop && p < this.loop.e && entry.from >= this.loop.e) return
    if (entry.from >= c.durationS) return
    this.startVersion(v, t + (entry.from - p), entry.to, this.loopFor(v))
  }

  private startAll(t: number): void {
    for (const v of this.versions) {
      this.stopVersion(v, t)
      const d = this.desired(v, t)
      if (d !== null) this.startVersion(v, t, d, this.loopFor(v))
      else this.scheduleNext(v, t)
    }
  }

  /**
   * Makes v, which should be at own time d at t, the clock. Its source must then
   * loop as the clock will: a muted version whose mapped loop is not one stretch
   * ran without a loop, so it is restarted with it.
   */
  private takeClock(v: Version, t: number, d: number): void {
    const loop = this.loop && v !== this.clock ? this.mapLoop(v) : this.loop
    const at = this.actual(v, t)
    if (at === null || Math.abs(at - d) > TOLERANCE_S || !sameLoop(v.srcLoop, loop)) this.startVersion(v, t, d, loop)
    this.rebase(v, t)
  }

  private rebase(v: Version, t: number): void {
    const at = this.actual(v, t) ?? this.desired(v, t)
    if (at === null) return
    this.loop = v.srcLoop ?? (this.loop ? this.mapLoop(v) : null)
    this.clockKey = v.input.key
    this.clockCtx = t
    this.clockOwn = at
  }

  /** Keeps a muted version in step with the clock. */
  private check(v: Version, t: number, force: boolean): void {
    const d = this.desired(v, t)
    if (d === null) {
      if (v.src && t >= v.startCtx) this.stopVersion(v, t)
      if (!v.src || force) {
        this.stopVersion(v, t)
        this.scheduleNext(v, t)
        return
      }
      // A source waiting to enter: still the right moment?
      const c = this.clock
      const p = this.clockAt(t)
      const entry = c ? nextEntry(c.input.segments, v.input.segments, p, v.durationS) : null
      if (!entry || Math.abs(t + (entry.from - p) - v.startCtx) > TOLERANCE_S) {
        this.stopVersion(v, t)
        this.scheduleNext(v, t)
      }
      return
    }
    const lp = this.loopFor(v)
    const at = this.actual(v, t)
    if (force || at === null || Math.abs(at - d) > TOLERANCE_S || !sameLoop(v.srcLoop, lp)) this.startVersion(v, t, d, lp)
  }

  private resyncMuted(t: number, force: boolean): void {
    for (const v of this.versions) {
      if (v.input.key === this.activeKey && v.input.key === this.clockKey) continue
      this.check(v, t, force)
    }
  }

  // Gains

  private masterIn(t: number): void {
    const g = this.master?.gain
    if (!g) return
    g.cancelScheduledValues(t)
    g.setValueAtTime(0, t)
    g.linearRampToValueAtTime(1, t + MASTER_IN_S)
    this.masterEnd = t + MASTER_IN_S
  }

  private masterOut(t: number): void {
    const g = this.master?.gain
    if (!g) return
    g.cancelScheduledValues(t)
    g.setValueAtTime(1, t)
    g.linearRampToValueAtTime(0, t + MASTER_OUT_S)
    this.masterEnd = t + MASTER_OUT_S
  }

  /** Mute gains to the active version: a crossfade from `at`, or at once when null. */
  private fadeMutes(at: number | null): void {
    for (const v of this.versions) {
      const target = v.input.key === this.activeKey ? 1 : 0
      const g = v.mute?.gain
      if (g) {
        if (at === null) {
          g.cancelScheduledValues(0)
          g.setValueAtTime(target, this.now)
        } else {
          g.cancelScheduledValues(at)
          g.setValueAtTime(v.muteTo, at)
          g.linearRampToValueAtTime(target, at + CROSSFADE_S)
        }
      }
      v.muteTo = target
    }
    if (at !== null) this.fadeEnd = at + CROSSFADE_S
  }

  private startTimer(): void {
    if (this.timer !== null || !this.realtime) return
    this.timer = this.timers.setInterval(() => this.tick(), TICK_MS)
  }

  private stopTimer(): void {
    if (this.timer === null) return
    this.timers.clearInterval(this.timer)
    this.timer = null
  }
}
