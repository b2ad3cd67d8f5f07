// The engine's lifecycle around loading, with a stand-in audio context; its
// audio is tested rendered in chromium (e2e/compare.test.mjs).
import { describe, expect, it, vi } from 'vitest'
import { CompareEngine, type EngineState, type Loader } from '../src/compare/engine'
import { listeningCopyLoader } from '../src/compare/loader'

function param() {
  return { value: 1, setValueAtTime: vi.fn(), linearRampToValueAtTime: vi.fn(), cancelScheduledValues: vi.fn(), setTargetAtTime: vi.fn() }
}
function node() {
  const n = { gain: param(), connect: vi.fn((to: unknown) => to), disconnect: vi.fn() }
  return n
}
/** Just enough of a real-time audio context; decoding answers a buffer of the byte count in seconds. */
function fakeContext() {
  const ctx = {
    currentTime: 0,
    sampleRate: 44100,
    state: 'running' as string,
    destination: {},
    onstatechange: null as null | (() => void),
    createGain: vi.fn(() => node()),
    createBufferSource: vi.fn(() => ({ ...node(), start: vi.fn(), stop: vi.fn(), loop: false, loopStart: 0, loopEnd: 0, onended: null })),
    decodeAudioData: vi.fn(async (data: ArrayBuffer) => {
      if (new Uint8Array(data)[0] === 0xee) throw new Error('EncodingError: Unable to decode audio data')
      return { duration: data.byteLength, sampleRate: 44100 } as unknown as AudioBuffer
    }),
    resume: vi.fn(async () => {}),
    close: vi.fn(async () => {}),
  }
  return ctx
}

function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => { resolve = res; reject = rej })
  return { promise, resolve, reject }
}

const input = (key: string) => ({ key, label: `Mix ${key}`, segments: [{ refStartS: 0, refEndS: 1e6, offsetS: 0 }], gainDb: 0 })

function make(load: Loader) {
  const ctx = fakeContext()
  const timers = { setInterval: vi.fn(() => 1), clearInterval: vi.fn() }
  const listeners = new Map<string, () => void>()
  const doc = { hidden: false, addEventListener: (t: string, f: () => void) => listeners.set(t, f), removeEventListener: (t: string) => listeners.delete(t) }
  const engine = new CompareEngine({ load, createContext: () => ctx as unknown as BaseAudioContext, timers, doc: doc as unknown as Document })
  const states: EngineState[] = []
  engine.onChange((s) => states.push(s))
  return { engine, ctx, timers, doc, listeners, states }
}

describe('opening a comparison', () => {
  it('the click makes the context; its output is set up once a copy\'s bytes come in, and the versions play through it', async () => {
    const body = deferred<Uint8Array>()
    let report!: (done: number, total: number) => void
    const { engine, ctx } = make(async (_key, progress) => {
      report = progress
      return body.promise
    })
    engine.prime()
    engine.preload(['a'])
    const opening = engine.open([input('a')], 'a', 0)
    await Promise.resolve()
    expect(ctx.createGain).not.toHaveBeenCalled()
    report(1, 3)
    expect(ctx.createGain).toHaveBeenCalledTimes(1)
    const master = ctx.createGain.mock.results[0]!.value
    expect(master.connect).toHaveBeenCalledWith(ctx.destination)
    body.resolve(new Uint8Array([1, 2, 3]))
    await opening
    // The version's level and mute gains, then into the master.
    expect(ctx.createGain).toHaveBeenCalledTimes(3)
    expect(ctx.createGain.mock.results[2]!.value.connect).toHaveBeenCalledWith(master)
  })

  it('a failing version puts the engine in error with its label', async () => {
    const { engine, states } = make(async (key) => new Uint8Array(key === 'b' ? [0xee, 1] : [1, 2, 3]))
    await expect(engine.open([input('a'), input('b')], 'a', 0)).rejects.toThrow('Mix b: EncodingError: Unable to decode audio data')
    expect(engine.state()).toMatchObject({ status: 'error', error: 'Mix b: EncodingError: Unable to decode audio data' })
    expect(states.at(-1)!.status).toBe('error')
  })

  it('a newer open voids the older one\'s loads, which are aborted', async () => {
    const first = deferred<Uint8Array>()
    const signals: AbortSignal[] = []
    const { engine } = make(async (key, _p, signal) => {
      signals.push(signal)
      return key === 'slow' ? first.promise : new Uint8Array(4)
    })
    const older = engine.open([input('slow')], 'slow', 0)
    await engine.open([input('a')], 'a', 2)
    expect(signals[0]!.aborted).toBe(true)
    first.resolve(new Uint8Array(9))
    await older
    expect(engine.state()).toMatchObject({ status: 'ready', active: 'a', durationS: 4, positionS: 2 })
  })

  it('reopening with the same keys decodes nothing again; dropped keys leave the cache', async () => {
    const load = vi.fn(async () => new Uint8Array(5))
    const { engine, ctx } = make(load)
    await engine.open([input('a'), input('b')], 'b', 0)
    await engine.open([input('b'), input('a')], 'x', 0)
    expect(load).toHaveBeenCalledTimes(2)
    expect(engine.state().active).toBe('b') // an unknown key picks the first
    await engine.open([input('a')], 'a', 0)
    await engine.open([input('b')], 'b', 0)
    expect(load).toHaveBeenCalledTimes(3)
    expect(ctx.decodeAudioData).toHaveBeenCalledTimes(3)
  })

  it('a selection while loading becomes the version heard once ready; the start is clamped', async () => {
    const gate = deferred<Uint8Array>()
    const { engine } = make(async () => gate.promise)
    const opened = engine.open([input('a'), input('b')], 'a', 99)
    engine.select('b')
    engine.select('zz')
    gate.resolve(new Uint8Array(7))
    await opened
    expect(engine.state()).toMatchObject({ status: 'ready', active: 'b', positionS: 7 })
  })
})

describe('loading while the alignment is worked out', () => {
  it('an open takes over what the preload fetched and decoded; its states are those of any open', async () => {
    const gates = new Map([['a', deferred<Uint8Array>()], ['b', deferred<Uint8Array>()]])
    const load = vi.fn(async (key: string, progress: (d: number, t: number) => void) => {
      progress(1, 9)
      return gates.get(key)!.promise
    })
    const { engine, ctx, states } = make(load)
    engine.prime()
    engine.preload(['a', 'b'])
    expect(load).toHaveBeenCalledTimes(2)
    expect(states).toEqual([])
    gates.get('a')!.resolve(new Uint8Array(3))
    await new Promise((r) => setTimeout(r, 0))
    expect(ctx.decodeAudioData).toHaveBeenCalledTimes(1)
    const opened = engine.open([input('a'), input('b')], 'b', 0)
    expect(states[0]).toMatchObject({ status: 'loading', loading: [{ key: 'a', decoded: true }, { key: 'b', done: 1, total: 9, decoded: false }] })
    gates.get('b')!.resolve(new Uint8Array(5))
    await opened
    expect(load).toHaveBeenCalledTimes(2)
    expect(ctx.decodeAudioData).toHaveBeenCalledTimes(2)
    expect(states.map((s) => s.status)).toEqual(['loading', 'loading', 'ready'])
    expect(engine.state()).toMatchObject({ status: 'ready', active: 'b', durationS: 5 })
  })

  it('a copy that failed to load fails the open that asks for it, with its label', async () => {
    const { engine } = make(async () => { throw new Error("The listening copy didn't load (404).") })
    engine.prime()
    engine.preload(['a'])
    await new Promise((r) => setTimeout(r, 0))
    await expect(engine.open([input('a')], 'a', 0)).rejects.toThrow("Mix a: The listening copy didn't load (404).")
    expect(engine.state()).toMatchObject({ status: 'error', error: "Mix a: The listening copy didn't load (404)." })
  })

  it('keys the open does not ask for, and every key on close, stop loading', async () => {
    const signals = new Map<string, AbortSignal>()
    const { engine } = make(async (key, _p, signal) => {
      signals.set(key, signal)
      return new Promise<Uint8Array>(() => {})
    })
    engine.prime()
    engine.preload(['a', 'b'])
    void engine.open([input('b')], 'b', 0)
    expect([signals.get('a')!.aborted, signals.get('b')!.aborted]).toEqual([true, false])
    engine.close()
    expect(signals.get('b')!.aborted).toBe(true)
  })
})

describe('playing in the window', () => {
  it('plays on the resync timer; hiding the page pauses; close ends it all', async () => {
    const { engine, ctx, timers, doc, listeners } = make(async () => new Uint8Array(10))
    await engine.open([input('a'), input('b')], 'a', 1)
    engine.play()
    expect(engine.state().status).toBe('playing')
    expect(timers.setInterval).toHaveBeenCalledWith(expect.any(Function), 250)
    doc.hidden = true
    listeners.get('visibilitychange')!()
    expect(engine.state().status).toBe('paused')
    expect(timers.clearInterval).toHaveBeenCalled()
    engine.close()
    expect(engine.state().status).toBe('idle')
    expect(ctx.close).toHaveBeenCalled()
    expect(listeners.size).toBe(0)
  })

  it('a context that stops running after it ran pauses playback', async () => {
    const { engine, ctx } = make(async () => new Uint8Array(10))
    await engine.open([input('a')], 'a', 0)
    engine.play()
    ctx.state = 'suspended'
    ctx.onstatechange!()
    expect(engine.state().status).toBe('paused')
  })

  it('operations that do not fit the status are ignored', async () => {
    const { engine, ctx } = make(async () => new Uint8Array(10))
    engine.play()
    engine.pause()
    engine.seek(3)
    engine.setLoop({ startS: 1, endS: 2 })
    expect(engine.state()).toMatchObject({ status: 'idle', positionS: 0, loop: null })
    await engine.open([input('a')], 'a', 0)
    engine.pause()
    expect(engine.state().status).toBe('ready')
    expect(ctx.createBufferSource).not.toHaveBeenCalled()
  })
})

describe('loading a listening copy', () => {
  const body = (chunks: number[][]) => new ReadableStream<Uint8Array>({
    start(c) {
      for (const ch of chunks) c.enqueue(new Uint8Array(ch))
      c.close()
    },
  })

  it('fetches the whole copy at its stream address, reporting bytes and Content-Length', async () => {
    const fetchFn = vi.fn(async () => new Response(body([[1, 2], [3], [4, 5, 6]]), { headers: { 'Content-Length': '6' } }))
    const progress: [number, number][] = []
    const signal = new AbortController().signal
    const bytes = await listeningCopyLoader(async (k) => `asset://copy/${k}.m4a`, fetchFn)('k1', (d, t) => progress.push([d, t]), signal)
    expect([...bytes]).toEqual([1, 2, 3, 4, 5, 6])
    expect(progress).toEqual([[2, 6], [3, 6], [6, 6]])
    expect(fetchFn).toHaveBeenCalledWith('asset://copy/k1.m4a', { signal })
  })

  it.each([
    { name: 'without Content-Length the total is 0', length: null, total: 0 },
    { name: 'a Content-Length too small grows the buffer', length: '2', total: 2 },
    { name: 'a Content-Length too large gives only what came', length: '100', total: 100 },
  ])('$name; each report hands on every byte so far', async ({ length, total }) => {
    const progress: [number, number, number[]][] = []
    const chunks = [[1, 2], [3], [4, 5, 6], Array.from({ length: 70_000 }, (_, i) => i & 255)]
    const headers: Record<string, string> = length ? { 'Content-Length': length } : {}
    const bytes = await listeningCopyLoader(async () => 'u', async () => new Response(body(chunks), { headers }))('k', (d, t, arrived) => progress.push([d, t, [...arrived!.subarray(0, 6)]]), new AbortController().signal)
    expect(progress.map(([d, t]) => [d, t])).toEqual([[2, total], [3, total], [6, total], [70_006, total]])
    expect(progress.map(([, , a]) => a)).toEqual([[1, 2], [1, 2, 3], [1, 2, 3, 4, 5, 6], [1, 2, 3, 4, 5, 6]])
    expect([...bytes]).toEqual(chunks.flat())
  })

  it.each([
    { name: 'no address yet', url: null, res: null, error: 'Still encoding. Try again in a moment.' },
    { name: 'a failed fetch', url: 'u', res: () => new Response('gone', { status: 404 }), error: "The listening copy didn't load (404)." },
    { name: 'no body', url: 'u', res: () => new Response(null, { status: 200 }), error: "The listening copy didn't load (200)." },
  ])('$name: $error', async ({ url, res, error }) => {
    const load = listeningCopyLoader(async () => url, async () => res!())
    await expect(load('k', () => {}, new AbortController().signal)).rejects.toThrow(error)
  })
})
