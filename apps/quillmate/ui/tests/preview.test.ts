import { describe, expect, it, vi } from 'vitest'
import { createStore, type AudioLike } from '../src/store/store'
import { fakeApi, library, song } from './fixtures'

/** The elements the store makes, each with its events fired by hand. */
function elements() {
  const made: (AudioLike & { fire(type: string): void; handlers: Map<string, (() => void)[]> })[] = []
  const make = vi.fn(() => {
    const handlers = new Map<string, (() => void)[]>()
    const el = {
      preload: '', muted: false, src: '', currentTime: 0, duration: NaN, handlers,
      play: vi.fn(async () => {}), pause: vi.fn(), load: vi.fn(),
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
