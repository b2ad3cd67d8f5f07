import { describe, expect, it, vi } from 'vitest'
import { createStore, DID_NOT_PLAY, NOT_WATCHED, STILL_ENCODING, type AudioLike, type StoreDeps } from '../src/store/store'
import type { Decision, LibraryView, WatchFolder } from '../src/types'
import { fakeApi, fakeAudio, flush, folder, library, song } from './fixtures'

function make(overrides: Parameters<typeof fakeApi>[0] = {}, deps: Partial<StoreDeps> = {}) {
  const fake = fakeApi(overrides)
  const store = createStore({ api: fake.api, doc: null, storage: null, nextFrame: (fn) => fn(), userAgent: 'Linux', ...deps })
  return { store, ...fake }
}

const TWO = library([song('A', ['a1', 'a2'], 'Night Drive'), song('B', ['b1'], 'Harbour')])

describe('decide', () => {
  it.each<[string, Decision, LibraryView, { song: string | null; highlight: string | null }]>([
    ['a move selects the target song', { kind: 'move', assetKey: 'a2', toSongId: 'B' },
      library([song('A', ['a1'], 'Night Drive'), song('B', ['b1', 'a2'], 'Harbour')]), { song: 'B', highlight: null }],
    ['a split selects the new song and highlights the version', { kind: 'split', assetKey: 'a2' },
      library([song('A', ['a1']), song('B', ['b1']), song('N', ['a2'])]), { song: 'N', highlight: 'a2' }],
    ['a merge selects the kept song', { kind: 'merge', songIds: ['B', 'A'] },
      library([song('B', ['b1', 'a1', 'a2'])]), { song: 'B', highlight: null }],
    ['a confirm leaves the selection', { kind: 'confirm', assetKey: 'a2' }, TWO, { song: 'A', highlight: null }],
  ])('%s', async (_n, decision, reply, after) => {
    const apply = vi.fn(async () => reply)
    const { store } = make({ apply })
    store.setLibrary(structuredClone(TWO))
    store.selectSong('A')
    await store.decide(decision, 'Done.')
    expect(apply).toHaveBeenCalledWith(decision)
    expect(store.library).toBe(reply)
    expect(store.selectedSongId).toBe(after.song)
    expect(store.highlightKey).toBe(after.highlight)
    expect(store.toast?.message).toBe('Done.')
  })

  it('outside the library view the selection stays where it was', async () => {
    const { store } = make({ apply: async () => library([song('A', ['a1']), song('B', ['b1', 'a2'])]) })
    store.setLibrary(structuredClone(TWO))
    store.go('check')
    store.selectSong('A')
    await store.decide({ kind: 'move', assetKey: 'a2', toSongId: 'B' }, 'Moved.')
    expect(store.selectedSongId).toBe('A')
  })

  it('a second decision while the first is pending is ignored; a failure keeps the library', async () => {
    let fail!: (e: unknown) => void
    const apply = vi.fn(() => new Promise<LibraryView>((_r, reject) => (fail = reject)))
    const { store } = make({ apply })
    const before = structuredClone(TWO)
    store.setLibrary(before)
    const first = store.decide({ kind: 'split', assetKey: 'a2' }, 'Split.')
    await store.decide({ kind: 'confirm', assetKey: 'a1' }, 'Kept.')
    expect(apply).toHaveBeenCalledTimes(1)
    fail('the version is gone')
    await first
    expect(store.library).toBe(before)
    expect(store.toast).toMatchObject({ message: "Didn't apply: the version is gone", tone: 'error', undo: null })
    expect(store.pending).toBe(false)
  })

  it('undo of a move puts the version back, or splits it out when its song is gone', async () => {
    const sent: Decision[] = []
    let reply = library([song('A', ['a1']), song('B', ['b1', 'a2'])])
    const { store } = make({ apply: async (d: Decision) => (sent.push(d), reply) })
    store.setLibrary(structuredClone(TWO))
    await store.decide({ kind: 'move', assetKey: 'a2', toSongId: 'B' }, 'Moved.')
    reply = structuredClone(TWO)
    await store.undo()
    expect(sent.at(-1)).toEqual({ kind: 'move', assetKey: 'a2', toSongId: 'A' })
    expect(store.selectedSongId).toBe('A')
    expect(store.toast?.message).toBe('Undone.')

    // The one-version song B is gone once b1 moves away: its undo splits b1 out.
    store.setLibrary(structuredClone(TWO))
    reply = library([song('A', ['a1', 'a2', 'b1'])])
    await store.decide({ kind: 'move', assetKey: 'b1', toSongId: 'A' }, 'Moved.')
    reply = structuredClone(TWO)
    await store.undo()
    expect(sent.at(-1)).toEqual({ kind: 'split', assetKey: 'b1' })
  })

  it('putBack restores each item in turn, stops at a failure, and offers no undo', async () => {
    const sent: Decision[] = []
    const { store } = make({
      apply: async (d: Decision) => {
        sent.push(d)
        if (d.kind === 'restore' && d.assetKey === 'h2') throw 'no such set-aside file'
        return TWO
      },
    })
    store.setLibrary(structuredClone(TWO))
    const items = ['h1', 'h2', 'h3'].map((k) => ({ assetKey: k, kind: 'hidden' as const, name: k, path: `/x/${k}`, note: 'from Night Drive' }))
    await store.putBack([items[0]!], 'Put Night Drive back in the library.')
    expect(store.toast).toMatchObject({ message: 'Put Night Drive back in the library.', undo: null })
    await store.putBack(items, 'Put them back in the library.')
    expect(sent.map((d) => (d as { assetKey: string }).assetKey)).toEqual(['h1', 'h1', 'h2'])
    expect(store.toast).toMatchObject({ message: "Didn't put everything back: no such set-aside file", tone: 'error' })
    expect(store.pending).toBe(false)
  })

  it('set aside messages name the song, and its versions when there are several', async () => {
    const { store } = make({ apply: async () => TWO })
    store.setLibrary(structuredClone(TWO))
    await store.setAsideSong(TWO.songs[0]!)
    expect(store.toast?.message).toBe("Set aside Night Drive and its 2 versions. It's under Set aside.")
    await store.setAsideSong(TWO.songs[1]!)
    expect(store.toast?.message).toBe("Set aside Harbour. It's under Set aside.")
    await store.setAsideVersion(TWO.songs[0]!, TWO.songs[0]!.versions[1]!)
    expect(store.toast?.message).toBe('Set aside v a2 from Night Drive.')
  })
})

describe('preview', () => {
  const s = song('A', ['a1', 'a2'], 'Night Drive')
  const setup = (streamUrl: (key: string) => Promise<string | null>) => {
    const audio = fakeAudio()
    const made = vi.fn(() => audio as unknown as AudioLike)
    const { store } = make({ streamUrl: vi.fn(streamUrl) }, { audio: made })
    return { store, audio, made }
  }

  it('loads the stream address, follows the element, and toggles the same version', async () => {
    const { store, audio, made } = setup(async (k) => `http://127.0.0.1:1/t/listen/${k}.m4a`)
    await store.play(s, s.versions[0]!)
    expect(audio.preload).toBe('auto')
    expect(audio.src).toBe('http://127.0.0.1:1/t/listen/a1.m4a')
    expect(store.player).toMatchObject({ state: 'loading', label: 'v a1', songName: 'Night Drive', songId: 'A' })
    audio.fire('playing')
    audio.duration = Infinity
    audio.fire('durationchange')
    expect(store.player).toMatchObject({ state: 'playing', duration: 10 })
    audio.duration = 182.5
    audio.fire('durationchange')
    audio.currentTime = 12
    audio.fire('timeupdate')
    expect(store.player).toMatchObject({ duration: 182.5, current: 12 })
    await store.play(s, s.versions[0]!)
    expect(audio.pause).toHaveBeenCalledTimes(2)
    audio.fire('pause')
    expect(store.player.state).toBe('paused')
    audio.fire('ended')
    expect(audio.currentTime).toBe(0)
    store.stop()
    expect(store.player).toEqual({ state: 'idle' })
    expect(audio.src).toBe('')
    expect(made).toHaveBeenCalledTimes(1)
  })

  // The window's media engine reads a fragmented copy's length from its last
  // fragment's start until it reaches that fragment: 28.28 s for 30 s of audio.
  it.each<[string, number | null, number, number]>([
    ['an element that counts the copy short', 30, 28.281, 30],
    ['an element that knows the copy with its priming', 30, 30.023, 30.023],
    ['an element that does not know the length yet', 30, Infinity, 30],
    ['a version of unknown length', null, 28.281, 28.281],
  ])('%s: the deck shows the longer of the version and the element', async (_n, durationS, element, shown) => {
    const { store, audio } = setup(async (k) => `/listen/${k}`)
    const v = { ...s.versions[0]!, durationS }
    await store.play(s, v)
    audio.duration = element
    audio.fire('durationchange')
    expect(store.player.duration).toBe(shown)
    await store.play(s, { ...s.versions[1]!, durationS: null })
    audio.duration = NaN
    audio.fire('durationchange')
    expect(store.player.duration).toBe(0)
  })

  it.each<[string, (k: string) => Promise<string | null>, string]>([
    ['no listening copy yet', async () => null, STILL_ENCODING],
    ['the address fails', async () => { throw 'no such asset' }, 'no such asset'],
  ])('%s puts the player in error', async (_n, streamUrl, error) => {
    const { store, audio } = setup(streamUrl)
    await store.play(s, s.versions[0]!)
    expect(store.player).toMatchObject({ state: 'error', error })
    expect(audio.play).not.toHaveBeenCalled()
  })

  it('an element error while a source is set, and a refused start, are shown', async () => {
    const { store, audio } = setup(async (k) => `/listen/${k}`)
    await store.play(s, s.versions[0]!)
    audio.fire('error')
    expect(store.player).toMatchObject({ state: 'error', error: DID_NOT_PLAY })
    audio.playResult = Promise.reject(new Error('NotAllowedError: play() failed'))
    await store.play(s, s.versions[1]!)
    expect(store.player).toMatchObject({ state: 'error', error: 'NotAllowedError: play() failed', label: 'v a2' })
  })

  it('a version picked while another was loading wins', async () => {
    const waiting = new Map<string, (url: string) => void>()
    const { store, audio } = setup((k) => new Promise((r) => waiting.set(k, r)))
    const first = store.play(s, s.versions[0]!)
    const second = store.play(s, s.versions[1]!)
    waiting.get('a2')!('/listen/a2')
    await second
    waiting.get('a1')!('/listen/a1')
    await first
    expect(audio.src).toBe('/listen/a2')
    expect(store.player.label).toBe('v a2')
  })
})

describe('folders', () => {
  const watched: WatchFolder = { ...folder('f1'), path: '/home/sam/Bounces', excludes: ['*.asd', './Old'] }

  it('three chosen folders open the picker three times; a watched one opens its own', async () => {
    const { store } = make({ chooseFolders: async () => ['/a', '/home/sam/Bounces/', '/c'] })
    store.folders = [watched]
    await store.addFolders()
    expect(store.sheet).toEqual({ kind: 'subfolders', path: '/a', folderId: null, queue: ['/home/sam/Bounces/', '/c'] })
    store.dismissSheet()
    expect(store.sheet).toEqual({ kind: 'subfolders', path: '/home/sam/Bounces', folderId: 'f1', queue: ['/c'] })
    store.nextChooser()
    expect(store.sheet).toMatchObject({ path: '/c', queue: [] })
    store.dismissSheet()
    expect(store.sheet).toBeNull()
  })

  it.each<[string, unknown]>([
    ['cancelled', null],
    ['nothing chosen', []],
  ])('a dialog %s opens nothing', async (_n, answer) => {
    const { store } = make({ chooseFolders: async () => answer })
    await store.addFolders()
    expect(store.sheet).toBeNull()
    expect(store.toast).toBeNull()
  })

  it('a dialog that fails to open says so', async () => {
    const { store } = make({ chooseFolders: async () => { throw 'no portal' } })
    await store.addFolders()
    expect(store.toast).toMatchObject({ message: "The folder picker didn't open: no portal", tone: 'error' })
  })

  it('a new folder is added with its skip list as it is, with no toast, then the next one opens', async () => {
    const addFolder = vi.fn(async () => folder('f2'))
    const folders = vi.fn(async () => [watched])
    const status = vi.fn(async () => ({ phase: 'idle', queued: 0, done: 0, current: null, errors: [], lastScanAt: null }))
    const { store } = make({ addFolder, folders, status })
    store.folders = [watched]
    store.chooser('/new', ['/next'])
    await store.chooseSubfolders(store.sheet as never, [])
    expect(addFolder).toHaveBeenCalledWith('/new', [])
    expect(store.toast).toBeNull()
    expect(folders).toHaveBeenCalled()
    expect(status).toHaveBeenCalled()
    expect(store.sheet).toMatchObject({ path: '/next' })
    await store.chooseSubfolders(store.sheet as never, ['Stems', 'Mixes/Old'])
    expect(addFolder).toHaveBeenLastCalledWith('/next', ['Stems', 'Mixes/Old'])
    expect(store.sheet).toBeNull()
  })

  it('a watched folder keeps its patterns and gets its left-out entries', async () => {
    const setFolderExcludes = vi.fn(async () => watched)
    const { store } = make({ setFolderExcludes, folders: async () => [watched] })
    store.folders = [watched]
    store.chooser('/home/sam/Bounces')
    await store.chooseSubfolders(store.sheet as never, ['Stems'])
    expect(setFolderExcludes).toHaveBeenCalledWith('f1', ['*.asd', './Stems'])
    expect(store.toast?.message).toBe('Watching Bounces without 1 subfolder.')
    store.chooser('/home/sam/Bounces')
    await store.chooseSubfolders(store.sheet as never, [])
    expect(setFolderExcludes).toHaveBeenLastCalledWith('f1', ['*.asd'])
    expect(store.toast?.message).toBe('Watching all of Bounces.')
  })

  it('a folder that went away before saving says so, and the lists are read again', async () => {
    const folders = vi.fn(async () => [])
    const { store } = make({ folders })
    store.folders = [watched]
    store.chooser('/home/sam/Bounces')
    store.folders = []
    await store.chooseSubfolders(store.sheet as never, ['Stems'])
    expect(store.toast).toMatchObject({ message: NOT_WATCHED, tone: 'error' })
    expect(folders).toHaveBeenCalled()
  })

  it('removing and watching again: the call, the reload and the words', async () => {
    const removeFolder = vi.fn(async () => null)
    const setFolderExcludes = vi.fn(async () => watched)
    const folders = vi.fn(async () => [watched])
    const { store } = make({ removeFolder, setFolderExcludes, folders })
    await store.watchAgain(watched, './Old')
    expect(setFolderExcludes).toHaveBeenCalledWith('f1', ['*.asd'])
    expect(store.toast?.message).toBe('Watching Old again.')
    await store.watchAgain({ ...watched, excludes: ['./Stems/Old'] }, './Stems/Old')
    expect(store.toast?.message).toBe('Watching Old again.')
    await store.removeFolder(watched)
    expect(removeFolder).toHaveBeenCalledWith('f1')
    expect(store.toast?.message).toBe('Stopped watching Bounces. Your fixes are kept.')
    expect(folders).toHaveBeenCalledTimes(3)
  })

  it('a failed removal shows its text', async () => {
    const { store } = make({ removeFolder: async () => { throw 'no such folder' } })
    await store.removeFolder(watched)
    await flush()
    expect(store.toast).toMatchObject({ message: 'no such folder', tone: 'error' })
  })
})
