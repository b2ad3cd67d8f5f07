import { describe, expect, it, vi } from 'vitest'
import { createStore, type AudioLike } from '../src/store/store'
import { fakeApi, library, song } from './fixtures'

/** The elements the store makes, each with its events fired by hand. */
function elements() {
  const made: (AudioLike & { fire(type: string): void; handlers: Map<string, (() => void)[]> })[] = []
  const make = vi.fn(() => {
    const handlers = new Map<string, (() => void)[]>()
    const el = {
      preload: '', muted: false, src: '', currentTime: 0, duration: NaN, paused: true, handlers,
      play: vi.fn(async () => { el.paused = false }), pause: vi.fn(() => { el.paused = true }), load: vi.fn(),
      removeAttribute: vi.fn((name: string) => { if (name === 'src') el.src = '' }),
      getAttribute: (name: string) => (name === 'src' && el.src ? el.src : null),
      addEventListener: (type: string, fn: () => void) => handlers.set(type, [...(handlers.get(type) ?? []), fn]),
      fire: (type: string) => (handlers.get(type) ?? []).forEach((fn) => fn()),
    }
    made.push(el)
    return el as unknown as AudioLike
  })
  return { made, make }
}

function make(streamUrl: (key: string) => Promise<string | null>) {
  const { made, make: audio } = elements()
  const fake = fakeApi({ streamUrl: vi.fn(streamUrl) })
  const store = createStore({ api: fake.api, doc: null, storage: null, nextFrame: (fn) => fn(), userAgent: 'Linux', audio })
  return { store, made, streamUrl: fake.api.streamUrl }
}

describe('warming the media engine before the first preview', () => {
  const notReady = song('A', ['a1'], 'Draft')
  notReady.versions[0]!.ready = false
  const lib = library([notReady, song('B', ['b1', 'b2'], 'Night Drive')])

  it('loads the first ready copy muted into an element of its own, lets it go once loaded, and only once', async () => {
    const { store, made, streamUrl } = make(async (k) => `http://127.0.0.1:1/t/asset/${k}.m4a`)
    store.setLibrary(lib)
    await store.warmAudio()
    expect(streamUrl).toHaveBeenCalledWith('b1')
    expect(made).toHaveLength(1)
    const scratch = made[0]!
    expect(scratch).toMatchObject({ muted: true, preload: 'metadata', src: 'http://127.0.0.1:1/t/asset/b1.m4a' })
    expect(scratch.play).not.toHaveBeenCalled()
    scratch.fire('loadedmetadata')
    scratch.fire('error')
    expect(scratch.src).toBe('')
    expect(scratch.load).toHaveBeenCalledTimes(1)
    await store.warmAudio()
    expect(streamUrl).toHaveBeenCalledTimes(1)
    // The preview keeps its own element.
    await store.play(lib.songs[1]!, lib.songs[1]!.versions[0]!)
    expect(made).toHaveLength(2)
    expect(store.player.state).toBe('loading')
  })

  it.each<[string, (k: string) => Promise<string | null>]>([
    ['no copy yet', async () => null],
    ['the address fails', async () => { throw new Error('no such asset') }],
  ])('%s: nothing is loaded, and a later library tries again', async (_n, first) => {
    let answer = first
    const { store, made, streamUrl } = make((k) => answer(k))
    store.setLibrary(lib)
    await store.warmAudio()
    expect(made).toHaveLength(0)
    answer = async (k) => `/asset/${k}.m4a`
    await store.warmAudio()
    expect(streamUrl).toHaveBeenCalledTimes(2)
    expect(made[0]?.src).toBe('/asset/b1.m4a')
  })

  it('a library without a ready version, or a preview already made, starts nothing', async () => {
    const { store, made, streamUrl } = make(async (k) => `/asset/${k}.m4a`)
    store.setLibrary(library([notReady]))
    await store.warmAudio()
    expect(streamUrl).not.toHaveBeenCalled()
    store.setLibrary(lib)
    await store.play(lib.songs[1]!, lib.songs[1]!.versions[0]!)
    await store.warmAudio()
    expect(made).toHaveLength(1)
    expect(streamUrl).toHaveBeenCalledTimes(1)
  })
})

describe('seeking the preview', () => {
  // The window's media engine counts a copy short by its last fragment until
  // it has played to its end; the deck's slider reaches the version's length.
  it.each([
    ['inside what the element counts', 40, 88.885, 40],
    ['past it, within the version', 89.5, 88.885, 88.835],
    ['to the slider\'s right end', 90, 88.885, 88.835],
    ['to the end of a copy played through', 90, 90.024, 89.974],
    ['before the element knows its length', 30, NaN, 30],
    ['before the start', -1, 88.885, 0],
  ])('%s lands inside the element', async (_n, to, elementS, at) => {
    const { store, made } = make(async (k) => `/asset/${k}.m4a`)
    const lib = library([song('B', ['b1'], 'Night Drive')])
    lib.songs[0]!.versions[0]!.durationS = 90
    store.setLibrary(lib)
    await store.play(lib.songs[0]!, lib.songs[0]!.versions[0]!)
    const el = made[0]! as unknown as { duration: number; currentTime: number; fire(t: string): void }
    el.duration = elementS
    el.fire('durationchange')
    store.seek(to)
    expect(el.currentTime).toBeCloseTo(at, 6)
    expect(store.player.current).toBeCloseTo(at, 6)
  })
})

describe('playing on from the tail', () => {
  it.each([
    ['paused past the element\'s count', 89.038, 88.885, 88.835],
    ['paused mid-song', 40, 88.885, 40],
  ])('%s, ▶ plays from inside the element', async (_n, at, elementS, from) => {
    const { store, made } = make(async (k) => `/asset/${k}.m4a`)
    const lib = library([song('B', ['b1'], 'Night Drive')])
    store.setLibrary(lib)
    await store.play(lib.songs[0]!, lib.songs[0]!.versions[0]!)
    const el = made[0]! as unknown as { duration: number; currentTime: number; play: ReturnType<typeof vi.fn>; fire(t: string): void }
    el.fire('playing')
    store.toggle()
    el.fire('pause')
    el.duration = elementS
    el.currentTime = at
    el.play.mockClear()
    store.toggle()
    expect(el.play).toHaveBeenCalledTimes(1)
    expect(el.currentTime).toBeCloseTo(from, 6)
  })
})

describe('the state word follows the element', () => {
  it('a position moving after ▶ reads as playing, with or without a "playing" event; moved while paused, it stays paused', async () => {
    const { store, made } = make(async (k) => `/asset/${k}.m4a`)
    const lib = library([song('B', ['b1'], 'Night Drive')])
    store.setLibrary(lib)
    await store.play(lib.songs[0]!, lib.songs[0]!.versions[0]!)
    const el = made[0]! as unknown as { duration: number; currentTime: number; fire(t: string): void }
    el.duration = 88.885
    el.fire('playing')
    store.toggle()
    el.fire('pause')
    store.seek(60)
    el.fire('timeupdate')
    expect(store.player.state).toBe('paused')
    store.toggle()
    el.fire('waiting')
    el.currentTime = 60.25
    el.fire('timeupdate')
    expect(store.player).toMatchObject({ state: 'playing', current: 60.25 })
  })
})

describe('a play cut short', () => {
  const abort = () => Object.assign(new Error('The operation was aborted.'), { name: 'AbortError' })
  it.each([
    ['by a pause, is no failure', abort(), 'paused'],
    ['by the element refusing it, is an error', Object.assign(new Error('Not allowed'), { name: 'NotAllowedError' }), 'error'],
  ])('%s', async (_n, failure, state) => {
    const { store, made } = make(async (k) => `/asset/${k}.m4a`)
    const lib = library([song('B', ['b1'], 'Night Drive')])
    store.setLibrary(lib)
    await store.play(lib.songs[0]!, lib.songs[0]!.versions[0]!)
    const el = made[0]! as unknown as { play: ReturnType<typeof vi.fn>; fire(t: string): void }
    el.fire('playing')
    store.toggle()
    el.fire('pause')
    el.play.mockImplementationOnce(() => Promise.reject(failure))
    store.toggle()
    await new Promise((r) => setTimeout(r, 0))
    expect(store.player.state).toBe(state)
  })
})
