import { describe, expect, it, vi } from 'vitest'
import { createStore, type AudioLike, type Player } from '../src/store/store'
import type { CompareEngine, EngineState, VersionInput } from '../src/compare/engine'
import type { CompareResult, Song, Tempo } from '../src/types'
import { fakeApi, fakeAudio, library, song } from './fixtures'

const tempo = (bpm: number, downbeatS: number): Tempo => ({ bpm, downbeatS, beatsPerBar: 4, source: 'auto', confidence: 0.9, detected: { bpm, downbeatS } })

/** A stand-in engine that records what the flow asks of it. */
function fakeEngine() {
  const calls: [string, ...unknown[]][] = []
  let state: EngineState = { status: 'idle', loading: [], active: null, positionS: 0, durationS: 0, loop: null, error: null }
  const listeners = new Set<(s: EngineState) => void>()
  const set = (patch: Partial<EngineState>) => {
    state = { ...state, ...patch }
    for (const l of listeners) l(state)
  }
  const engine = {
    prime: () => calls.push(['prime']),
    preload: (keys: string[]) => calls.push(['preload', keys]),
    open: vi.fn(async (inputs: VersionInput[], active: string, start: number) => {
      calls.push(['open', inputs, active, start])
      set({ status: 'ready', active, positionS: start, durationS: 200 })
    }),
    play: () => { calls.push(['play']); set({ status: 'playing' }) },
    pause: () => calls.push(['pause']),
    toggle: () => calls.push(['toggle']),
    select: (k: string) => { calls.push(['select', k]); set({ active: k }) },
    seek: (t: number) => calls.push(['seek', t]),
    setGain: (k: string, db: number) => calls.push(['setGain', k, db]),
    setLoop: (r: { startS: number; endS: number } | null) => { calls.push(['setLoop', r]); set({ loop: r }) },
    state: () => state,
    onChange: (l: (s: EngineState) => void) => { listeners.add(l); return () => listeners.delete(l) },
    close: () => { calls.push(['close']); set({ status: 'idle' }) },
  }
  return { engine, calls, set, listeners }
}

function memoryStorage() {
  const data: Record<string, string> = {}
  return { data, getItem: (k: string) => data[k] ?? null, setItem: (k: string, v: string) => { data[k] = v }, removeItem: (k: string) => { delete data[k] } }
}

function songWith(lufs: (number | null)[], ready: boolean[] = lufs.map(() => true)): Song {
  const s = song('s1', lufs.map((_, i) => `k${i + 1}`))
  s.versions.forEach((v, i) => { v.lufs = lufs[i]!; v.ready = ready[i]!; v.tempo = tempo(120, 0.5) })
  return s
}

function result(keys: string[], lufs: (number | null)[], method: 'same' | 'onset' | 'none' = 'onset'): CompareResult {
  return {
    refKey: keys[0]!,
    versions: keys.map((k, i) => ({ assetKey: k, lufs: lufs[i]!, durationS: 200, segments: i === 1 ? [{ refStartS: 0, refEndS: 200, offsetS: 1.5 }] : [], confidence: 0.9, method: i === 0 ? 'same' : method })),
  }
}

function make(s: Song, compare: (keys: string[]) => Promise<CompareResult>, storage = memoryStorage()) {
  const engines: ReturnType<typeof fakeEngine>[] = []
  const audio = fakeAudio()
  const fake = fakeApi({ compare: vi.fn(compare), library: async () => library([s]), streamUrl: vi.fn(async (k: string) => `/listen/${k}`) })
  const store = createStore({
    api: fake.api, doc: null, storage, nextFrame: (fn) => fn(), userAgent: 'Linux', audio: () => audio as unknown as AudioLike,
    createEngine: () => {
      const e = fakeEngine()
      engines.push(e)
      return e.engine as unknown as CompareEngine
    },
  })
  return { store, engines, storage, api: fake.api, audio }
}

describe('picking versions', () => {
  it.each([
    { name: 'the ready versions, cut to 3', ready: [true, false, true, true, true], player: null, version: null, picked: ['k1', 'k3', 'k4'] },
    { name: 'the previewed version first', ready: [true, true, true, true], player: 'k3', version: null, picked: ['k3', 'k1', 'k2'] },
    { name: 'a previewed version that is not ready is not first', ready: [true, false, true], player: 'k2', version: null, picked: ['k1', 'k3'] },
    { name: '"Compare with…" on a row picks that one alone', ready: [true, true, true], player: 'k1', version: 'k2', picked: ['k2'] },
  ])('$name', async ({ ready, player, version, picked }) => {
    const s = songWith(ready.map(() => -10), ready)
    const { store } = make(s, async () => result([], []))
    await store.loadLibrary()
    if (player) store.player = { state: 'paused', assetKey: player, songId: 's1', current: 3 } as Player
    store.pickCompare(s, version ? s.versions.find((v) => v.assetKey === version) : undefined)
    expect(store.comparePick).toEqual({ songId: 's1', picked })
  })

  it('a fourth version cannot be picked until one is unpicked', async () => {
    const s = songWith([-9, -9, -9, -9])
    const { store } = make(s, async () => result([], []))
    store.pickCompare(s)
    store.togglePick('k4')
    expect(store.comparePick!.picked).toEqual(['k1', 'k2', 'k3'])
    store.togglePick('k2')
    store.togglePick('k4')
    expect(store.comparePick!.picked).toEqual(['k1', 'k3', 'k4'])
  })
})

describe('opening a comparison', () => {
  it('lufs -14, -9 and none give gains 0, -5 and 0 dB; the song\'s order and its alignment reach the engine', async () => {
    const s = songWith([-14, -9, null])
    const { store, engines, api } = make(s, async (keys) => result(keys, [-14, -9, null]))
    await store.loadLibrary()
    store.pickCompare(s)
    await store.openCompare(s, ['k3', 'k1', 'k2'])
    expect(api.compare).toHaveBeenCalledWith(['k1', 'k2', 'k3'])
    const open = engines[0]!.calls.find((c) => c[0] === 'open')!
    const inputs = open[1] as VersionInput[]
    expect(inputs.map((i) => [i.key, i.label, i.gainDb])).toEqual([['k1', 'v k1', 0], ['k2', 'v k2', -5], ['k3', 'v k3', 0]])
    expect(inputs[1]!.segments).toEqual([{ refStartS: 0, refEndS: 200, offsetS: 1.5 }])
    expect(inputs[0]!.segments).toEqual([{ refStartS: 0, refEndS: 1_000_000, offsetS: 0 }])
    expect(open.slice(2)).toEqual(['k3', 0])
    expect(store.cmp).toMatchObject({ songId: 's1', keys: ['k1', 'k2', 'k3'], gainsDb: [0, -5, 0], aligned: true })
    expect(store.comparePick).toBeNull()
    expect(store.compareSongId).toBe('s1')
    expect(store.compare?.status).toBe('ready')
    expect(engines[0]!.calls.map((c) => c[0])).toEqual(['prime', 'preload', 'open'])
    expect(engines[0]!.calls[1]).toEqual(['preload', ['k1', 'k2', 'k3']])
  })

  it('opened while the preview plays B at 1:12: starts on B at 1:12 and keeps playing', async () => {
    const s = songWith([-9, -9])
    const { store, engines } = make(s, async (keys) => result(keys, [-9, -9], 'none'))
    await store.loadLibrary()
    const pause = vi.spyOn(store, 'pausePreview')
    store.player = { state: 'playing', assetKey: 'k2', songId: 's1', current: 72 } as Player
    await store.openCompare(s, ['k1', 'k2'])
    expect(pause).toHaveBeenCalled()
    const open = engines[0]!.calls.find((c) => c[0] === 'open')!
    expect(open.slice(2)).toEqual(['k2', 72])
    expect(engines[0]!.calls.at(-1)).toEqual(['play'])
    expect(store.cmp!.aligned).toBe(false)
  })

  it('"Loop this version" loops the bar range at the start and plays', async () => {
    const s = songWith([-9])
    const { store, engines } = make(s, async (keys) => result(keys, [-9]))
    await store.loadLibrary()
    store.barStep = 1
    store.player = { state: 'paused', assetKey: 'k1', songId: 's1', current: 2.45 } as Player
    await store.openCompare(s, ['k1'], true)
    expect(engines[0]!.calls.slice(-2)).toEqual([['setLoop', { startS: 0.5, endS: 2.5 }], ['play']])
  })

  it('"Loop this version" on a 60 ms pickup loops the first whole bar', async () => {
    const s = songWith([-9])
    s.versions[0]!.tempo = tempo(120, 0.06)
    const { store, engines } = make(s, async (keys) => result(keys, [-9]))
    await store.loadLibrary()
    store.barStep = 1
    await store.openCompare(s, ['k1'], true)
    expect(engines[0]!.calls.slice(-2)).toEqual([['setLoop', { startS: 0.06, endS: 2.06 }], ['play']])
  })

  it.each([
    { name: 'the comparison command fails', compare: async () => { throw 'the listening copy of k2 isn\'t ready' }, open: null, toast: "Couldn't compare: the listening copy of k2 isn't ready" },
    { name: 'a version fails to load', compare: null, open: new Error("Mix 2: The listening copy didn't load (404)."), toast: "Couldn't compare: Mix 2: The listening copy didn't load (404)." },
  ])('$name: an error toast', async ({ compare, open, toast }) => {
    const s = songWith([-9, -9])
    const { store, engines } = make(s, compare ?? (async (keys) => result(keys, [-9, -9])))
    await store.loadLibrary()
    const opening = store.openCompare(s, ['k1', 'k2'])
    if (open) engines[0]!.engine.open.mockRejectedValueOnce(open)
    await opening
    expect(store.toast).toMatchObject({ message: toast, tone: 'error' })
  })

  it('a comparison opened meanwhile wins; ending one closes its engine', async () => {
    const s = songWith([-9, -9])
    let release!: (r: CompareResult) => void
    const { store, engines } = make(s, (keys) => keys.length === 2 ? new Promise((r) => { release = r }) : Promise.resolve(result(keys, [-9])))
    await store.loadLibrary()
    const first = store.openCompare(s, ['k1', 'k2'])
    await store.openCompare(s, ['k2'])
    release(result(['k1', 'k2'], [-9, -9]))
    await first
    expect(engines[0]!.calls.map((c) => c[0])).toEqual(['prime', 'preload', 'close'])
    expect(store.compare?.active).toBe('k2')
    store.endCompare()
    expect(engines[1]!.calls.at(-1)).toEqual(['close'])
    expect([store.engine, store.compare, store.cmp, store.compareSongId]).toEqual([null, null, null, null])
  })
})

describe('the preview and a comparison', () => {
  // The preview plays a version, a comparison opens (pausing it), then the
  // preview is started again one way or another.
  type Start = (store: ReturnType<typeof createStore>, s: Song) => void
  it.each<[string, Start]>([
    ['the deck\'s play key resumes the paused preview', (store) => store.toggle()],
    ['"Play newest" on the paused version', (store, s) => void store.play(s, s.versions[0]!)],
    ['a version row\'s play key', (store, s) => void store.play(s, s.versions[1]!)],
  ])('%s: the comparison ends first', async (_n, start) => {
    const s = songWith([-9, -9])
    const { store, engines, audio } = make(s, async (keys) => result(keys, [-9, -9]))
    await store.loadLibrary()
    await store.play(s, s.versions[0]!)
    audio.fire('playing')
    await store.openCompare(s, ['k1', 'k2'])
    audio.fire('pause')
    expect([store.player.state, store.compareSongId]).toEqual(['paused', 's1'])
    const plays = audio.play.mock.calls.length
    start(store, s)
    expect(engines[0]!.calls.at(-1)).toEqual(['close'])
    expect([store.engine, store.compareSongId]).toEqual([null, null])
    await Promise.resolve()
    expect(audio.play.mock.calls.length).toBeGreaterThan(plays)
  })
})

describe('the open comparison', () => {
  async function opened(storage = memoryStorage()) {
    const s = songWith([-14, -9, null])
    const made = make(s, async (keys) => result(keys, [-14, -9, null]), storage)
    await made.store.loadLibrary()
    await made.store.openCompare(s, ['k1', 'k2', 'k3'])
    return { ...made, e: made.engines[0]! }
  }

  it('Match loudness applies at once and is remembered', async () => {
    const { store, e, storage } = await opened()
    store.setMatchLoudness(false)
    expect(storage.data['qv-match']).toBe('0')
    expect(e.calls.filter((c) => c[0] === 'setGain')).toEqual([['setGain', 'k1', 0], ['setGain', 'k2', 0], ['setGain', 'k3', 0]])
    e.calls.length = 0
    store.setMatchLoudness(true)
    expect('qv-match' in storage.data).toBe(false)
    expect(e.calls).toEqual([['setGain', 'k1', 0], ['setGain', 'k2', -5], ['setGain', 'k3', 0]])
  })

  it('a new bar step is remembered and stretches a running loop', async () => {
    const { store, e, storage } = await opened()
    e.set({ loop: { startS: 0.5, endS: 2.5 } })
    store.setBarStep(4)
    expect(storage.data['qv-bars']).toBe('4')
    expect(e.calls.at(-1)).toEqual(['setLoop', { startS: 0.5, endS: 8.5 }])
    e.calls.length = 0
    store.setBarStep(4)
    expect(e.calls).toEqual([])
  })

  it('a loop a few milliseconds before a bar line stretches from that bar', async () => {
    const { store, e } = await opened()
    // bar 5 of the grid at 120 BPM from 0.5 s starts at 8.5 s
    e.set({ loop: { startS: 8.498, endS: 10.498 } })
    store.setBarStep(2)
    expect(e.calls.at(-1)).toEqual(['setLoop', { startS: 8.5, endS: 12.5 }])
  })

  const key = (k: string, mods: Partial<{ ctrlKey: boolean; altKey: boolean; metaKey: boolean; target: unknown }> = {}) => ({
    key: k, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, target: null, preventDefault: vi.fn(), ...mods,
  }) as unknown as Parameters<ReturnType<typeof createStore>['handleKey']>[0]

  it('keys: digits select, Space toggles, arrows step by bars, L loops; not with modifiers or in a field', async () => {
    const { store, e } = await opened()
    store.folders = []
    store.barStep = 1
    e.set({ positionS: 2.45 })
    for (const k of ['2', ' ', 'ArrowRight', 'ArrowLeft', 'L', '4']) store.handleKey(key(k))
    expect(e.calls.slice(-5)).toEqual([
      ['select', 'k2'],
      ['toggle'],
      ['seek', 4.5],
      ['seek', 0.5],
      ['setLoop', { startS: 0.5, endS: 2.5 }],
    ])
    e.calls.length = 0
    expect(store.handleKey(key('1', { ctrlKey: true }))).toBe(false)
    expect(store.handleKey(key(' ', { target: { tagName: 'input' } }))).toBe(false)
    store.handleKey(key('l'))
    expect(e.calls).toEqual([['setLoop', null]])
  })
})
