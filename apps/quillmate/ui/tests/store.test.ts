import { describe, expect, it, vi, beforeEach, afterEach } from 'vitest'
import { createStore, type KeyLike, type StoreDeps } from '../src/store/store'
import { fakeApi, flush, folder, idle, library, song } from './fixtures'
import type { ReviewItem } from '../src/types'

function make(overrides: Parameters<typeof fakeApi>[0] = {}, deps: Partial<StoreDeps> = {}) {
  const fake = fakeApi(overrides)
  const store = createStore({ api: fake.api, doc: null, storage: null, nextFrame: (fn) => fn(), userAgent: 'Linux', ...deps })
  return { store, ...fake }
}

const EVENTS = ['library-changed', 'status-changed', 'phones-changed', 'peer-status-changed', 'pair-request', 'pairing-done', 'pairing-ended']

describe('start-up', () => {
  it.each([
    {
      name: 'watched folders: library loaded, no first run',
      api: {},
      expect: { onboarding: false, folders: 1, foldersError: null, libraryError: null, songs: 1 },
    },
    {
      name: 'no folders: first run',
      api: { folders: async () => [] },
      expect: { onboarding: true, folders: 0, foldersError: null, libraryError: null, songs: 1 },
    },
    {
      name: 'folder list fails: start failure, library still read',
      api: { folders: async () => { throw 'opening library.sqlite3: database is locked' } },
      expect: { onboarding: false, folders: null, foldersError: 'opening library.sqlite3: database is locked', libraryError: null, songs: 1 },
    },
    {
      name: 'library fails with an Error',
      api: { library: async () => { throw new Error('reading songs: disk I/O error') } },
      expect: { onboarding: false, folders: 1, foldersError: null, libraryError: 'reading songs: disk I/O error', songs: null },
    },
    {
      name: 'library fails with something that is not a text',
      api: { library: async () => { throw { code: 5 } } },
      expect: { onboarding: false, folders: 1, foldersError: null, libraryError: 'Something went wrong.', songs: null },
    },
    {
      name: 'status fails: ignored',
      api: { status: async () => { throw 'nope' } },
      expect: { onboarding: false, folders: 1, foldersError: null, libraryError: null, songs: 1 },
    },
  ])('$name', async ({ api, expect: e }) => {
    const { store } = make(api)
    await store.init()
    expect(store.onboarding).toBe(e.onboarding)
    expect(store.folders?.length ?? null).toBe(e.folders)
    expect(store.foldersError).toBe(e.foldersError)
    expect(store.libraryError).toBe(e.libraryError)
    expect(store.library?.songs.length ?? null).toBe(e.songs)
  })

  it('loads folders and status at the same time, the library after both', async () => {
    const order: string[] = []
    let releaseFolders!: () => void
    const { store } = make({
      folders: () => { order.push('folders'); return new Promise((r) => { releaseFolders = () => r([folder('f1')]) }) },
      status: async () => { order.push('status'); return idle },
      library: async () => { order.push('library'); return library([]) },
    })
    const running = store.init()
    await flush()
    expect(order).toEqual(['folders', 'status'])
    releaseFolders()
    await running
    expect(order).toEqual(['folders', 'status', 'library'])
  })

  it('"Try again" repeats the start-up without subscribing twice', async () => {
    let fail = true
    const { store, listen } = make({
      folders: async () => { if (fail) throw 'database is locked'; return [folder('f1')] },
    })
    await store.init()
    expect(store.folders).toBeNull()
    expect(store.foldersError).toBe('database is locked')
    fail = false
    await store.init()
    await store.init()
    expect(store.folders).toHaveLength(1)
    expect(store.foldersError).toBeNull()
    expect(listen.mock.calls.map((c) => c[0]).sort()).toEqual([...EVENTS].sort())
  })

  it('follows "library-changed" and "status-changed"', async () => {
    const { store, api, emit } = make()
    await store.init()
    vi.mocked(api.library).mockResolvedValue(library([song('s1', ['k1']), song('s2', ['k2'])]))
    vi.mocked(api.folders).mockResolvedValue([folder('f1'), folder('f2', 'missing')])
    emit('library-changed', null)
    await flush()
    expect(store.library?.songs.map((s) => s.id)).toEqual(['s1', 's2'])
    expect(store.missingFolders).toBe(1)
    const processing = { ...idle, phase: 'processing' as const, queued: 4, done: 1 }
    emit('status-changed', processing)
    expect(store.status).toEqual(processing)
  })

  // The window's page starts while the core still works: a change between
  // the status read and the subscription must not be lost.
  it('listens before it reads, so the core going idle while the library loads is shown', async () => {
    const order: string[] = []
    let releaseLibrary!: () => void
    const processing = { ...idle, phase: 'processing' as const, queued: 1, done: 1, current: 'Broken take.flac' }
    const { store, emit, listen } = make({
      status: async () => { order.push('status'); return processing },
      peerStatus: async () => { order.push('peer_status'); return { meeting: 'connecting', vantryId: '', vantryName: 'pc', phonesConnected: 0, error: null } },
      library: () => new Promise((r) => { releaseLibrary = () => r(library([])) }),
    })
    const through = listen.getMockImplementation()!
    listen.mockImplementation((event, handler) => { order.push(`listen ${event}`); return through(event, handler) })
    const running = store.init()
    await flush()
    expect(store.status).toEqual(processing)
    emit('status-changed', { ...idle, done: 2 })
    releaseLibrary()
    await running
    expect(store.status).toEqual({ ...idle, done: 2 })
    expect(order.indexOf('listen status-changed')).toBeLessThan(order.indexOf('status'))
    expect(order.indexOf('listen peer-status-changed')).toBeLessThan(order.indexOf('peer_status'))
  })

  it('whichever comes last, a status event or a read, is the status shown', async () => {
    let answer!: (v: unknown) => void
    const { store, api, emit } = make()
    await store.init()
    vi.mocked(api.status).mockImplementation(() => new Promise((r) => { answer = r as typeof answer }))
    const reading = store.loadStatus()
    emit('status-changed', { ...idle, phase: 'processing', queued: 2 })
    answer({ ...idle, done: 2 })
    await reading
    expect(store.status).toEqual({ ...idle, done: 2 })
    emit('status-changed', { ...idle, phase: 'scanning' })
    expect(store.status?.phase).toBe('scanning')
  })

  it('a scan that ends reads the folders again: their counts and scan times moved', async () => {
    const { store, api, emit } = make()
    await store.init()
    const scanned = { ...folder('f1'), audioFiles: 3, lastScanAt: '2026-03-14T12:00:00.000Z' }
    vi.mocked(api.folders).mockResolvedValue([scanned])
    const before = vi.mocked(api.folders).mock.calls.length
    emit('status-changed', { ...idle, phase: 'processing', queued: 2 })
    emit('status-changed', { ...idle, phase: 'scanning', queued: 2 })
    expect(vi.mocked(api.folders).mock.calls.length).toBe(before)
    emit('status-changed', { ...idle, phase: 'processing', queued: 3 })
    await flush()
    expect(vi.mocked(api.folders).mock.calls.length).toBe(before + 1)
    expect(store.folders).toEqual([scanned])
  })

  it('"Retry" clears the library before reading it again', async () => {
    let answer: (v: unknown) => void = () => {}
    const { store, api } = make()
    vi.mocked(api.library).mockRejectedValueOnce('locked')
    await store.init()
    expect(store.libraryError).toBe('locked')
    vi.mocked(api.library).mockImplementation(() => new Promise((r) => { answer = r as typeof answer }))
    const retry = store.retryLibrary()
    expect(store.libraryError).toBeNull()
    expect(store.library).toBeNull()
    answer(library([song('s9', ['k9'])]))
    await retry
    expect(store.library?.songs[0]?.id).toBe('s9')
  })
})

describe('selection', () => {
  const review: ReviewItem[] = [
    { id: 'check:k2', kind: 'check', assetKey: 'k2', songId: 's1', targetSongId: null, score: 0.6, message: '' },
    { id: 'suggestion:k3:s1', kind: 'suggestion', assetKey: 'k3', songId: 's2', targetSongId: 's1', score: 0.7, message: '' },
  ]
  const lib = library([song('s1', ['k1', 'k2']), song('s2', ['k3'])], review)

  it.each([
    { sel: null, rev: null, songAfter: null, reviewAfter: null },
    { sel: 's2', rev: 'check:k2', songAfter: 's2', reviewAfter: 'check:k2' },
    { sel: 'gone', rev: 'gone', songAfter: 's1', reviewAfter: 'check:k2' },
  ])('song $sel, review $rev', ({ sel, rev, songAfter, reviewAfter }) => {
    const { store } = make()
    store.selectedSongId = sel
    store.selectedReviewId = rev
    store.setLibrary(lib)
    expect(store.selectedSongId).toBe(songAfter)
    expect(store.selectedReviewId).toBe(reviewAfter)
  })

  it('a vanished selection in an empty library becomes null', () => {
    const { store } = make()
    store.selectedSongId = 'x'
    store.selectedReviewId = 'y'
    store.setLibrary(library([]))
    expect(store.selectedSongId).toBeNull()
    expect(store.selectedReviewId).toBeNull()
  })

  it('in "Check these" the selected song is the item\'s target for a suggestion, else its own song', () => {
    const { store } = make()
    store.setLibrary(lib)
    store.selectSong('s2')
    expect(store.selectedSong?.id).toBe('s2')
    store.selectReview('suggestion:k3:s1')
    expect(store.highlightKey).toBe('k3')
    store.go('check')
    expect(store.highlightKey).toBe('k3')
    expect(store.selectedSong?.id).toBe('s1')
    store.selectReview('check:k2')
    expect(store.selectedSong?.id).toBe('s1')
    expect(store.highlightKey).toBe('k2')
    store.go('library')
    expect(store.highlightKey).toBeNull()
    expect(store.selectedSong?.id).toBe('s2')
    store.selectSong('s1')
    expect(store.highlightKey).toBeNull()
  })

  it('derives lookups and counts from the library', () => {
    const { store } = make()
    store.setLibrary(lib)
    expect(store.songOf.get('k3')?.id).toBe('s2')
    expect(store.songsById.get('s1')?.versions).toHaveLength(2)
    expect(store.reviewCount).toBe(2)
    store.search = 'v k3'
    expect(store.filteredSongs.map((s) => s.id)).toEqual(['s2'])
  })
})

describe('sheets', () => {
  function focusable() {
    return { focus: vi.fn(), isConnected: true }
  }

  it('give focus back on the next frame, only to an element still on the page', () => {
    const frames: Array<() => void> = []
    const button = focusable()
    const doc = { activeElement: button } as unknown as Document
    const { store } = make({}, { doc, nextFrame: (fn) => frames.push(fn) })
    store.openSheet({ kind: 'problems' })
    store.openSheet({ kind: 'report' }) // replacing a sheet keeps the first return point
    store.closeSheet()
    expect(store.sheet).toBeNull()
    expect(button.focus).not.toHaveBeenCalled()
    frames.shift()!()
    expect(button.focus).toHaveBeenCalledOnce()

    const gone = { focus: vi.fn(), isConnected: false }
    ;(doc as unknown as { activeElement: unknown }).activeElement = gone
    store.openSheet({ kind: 'problems' })
    store.closeSheet()
    frames.shift()!()
    expect(gone.focus).not.toHaveBeenCalled()
  })

  it('dismissing runs the kind\'s own close, others just close', () => {
    const { store } = make()
    const endPairing = vi.fn(() => store.closeSheet())
    store.onDismiss('pair', endPairing)
    store.openSheet({ kind: 'pair' })
    store.dismissSheet()
    expect(endPairing).toHaveBeenCalledOnce()
    store.openSheet({ kind: 'rename', songId: 's1' })
    store.dismissSheet()
    expect(store.sheet).toBeNull()
  })

  it('a sheet whose song is gone from a fresh library closes by itself', () => {
    const { store } = make()
    store.setLibrary(library([song('s1', ['k1']), song('s2', ['k2'])]))
    store.openSheet({ kind: 'rename', songId: 's2' })
    store.setLibrary(library([song('s1', ['k1']), song('s2', ['k2'])]))
    expect(store.sheet?.kind).toBe('rename')
    store.setLibrary(library([song('s1', ['k1'])]))
    expect(store.sheet).toBeNull()
  })

  it('navigation closes the sheet', () => {
    const { store } = make()
    store.openSheet({ kind: 'problems' })
    store.go('folders')
    expect(store.sheet).toBeNull()
    expect(store.view).toBe('folders')
  })
})

describe('toasts and undo', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it.each([
    ['without undo', null, 5000],
    ['with undo', async () => {}, 8000],
  ])('%s hides after its time', (_n, undo, ms) => {
    const { store } = make()
    store.showToast('Kept it.', 'info', undo)
    vi.advanceTimersByTime(ms - 1)
    expect(store.toast?.message).toBe('Kept it.')
    vi.advanceTimersByTime(1)
    expect(store.toast).toBeNull()
  })

  it('a new toast replaces the old one and restarts the timer', () => {
    const { store } = make()
    store.showToast('first', 'info', async () => {})
    vi.advanceTimersByTime(4000)
    store.showToast('second')
    const id = store.toast!.id
    vi.advanceTimersByTime(4999)
    expect(store.toast?.message).toBe('second')
    expect(store.toast?.id).toBe(id)
    vi.advanceTimersByTime(1)
    expect(store.toast).toBeNull()
    store.showToast('third', 'error')
    expect(store.toast!.id).toBeGreaterThan(id)
    store.dismissToast()
    expect(store.toast).toBeNull()
  })

  it.each([
    ['succeeds', async () => {}, 'Undone.', 'info'],
    ['fails', async () => { throw 'the worker has stopped' }, "Couldn't undo: the worker has stopped", 'error'],
  ])('undo that %s', async (_n, action, message, tone) => {
    const { store } = make()
    let seenPending = false
    store.showToast('Moved it.', 'info', async () => {
      seenPending = store.pending
      expect(store.toast).toBeNull()
      await action()
    })
    await store.undo()
    expect(seenPending).toBe(true)
    expect(store.pending).toBe(false)
    expect(store.toast).toMatchObject({ message, tone, undo: null })
  })

  it('undo does nothing without an undo action or while pending', async () => {
    const { store } = make()
    const action = vi.fn(async () => {})
    store.showToast('Nothing to undo.')
    await store.undo()
    expect(store.toast?.message).toBe('Nothing to undo.')
    store.showToast('Moved.', 'info', action)
    store.pending = true
    await store.undo()
    expect(action).not.toHaveBeenCalled()
    expect(store.toast?.message).toBe('Moved.')
  })

  it('a second undo while the first runs is ignored', async () => {
    const { store } = make()
    let finish!: () => void
    const action = vi.fn(() => new Promise<void>((r) => { finish = r }))
    store.showToast('Moved.', 'info', action)
    const first = store.undo()
    await store.undo()
    finish()
    await first
    expect(action).toHaveBeenCalledOnce()
  })
})

describe('window shortcuts', () => {
  const key = (k: string, mods: Record<string, unknown> = {}) => {
    const e = { key: k, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, target: null, prevented: false, preventDefault() { e.prevented = true }, ...mods }
    return e as KeyLike & { prevented: boolean }
  }
  const input = { tagName: 'INPUT' }
  const editable = { tagName: 'DIV', isContentEditable: true }
  const button = { tagName: 'BUTTON' }

  async function ready(ua = 'Linux') {
    const { store } = make({}, { userAgent: ua })
    await store.init()
    const focusSearch = vi.fn()
    store.registerSearchField(focusSearch)
    return { store, focusSearch }
  }

  it('Ctrl+F goes to the library and focuses the search field', async () => {
    const { store, focusSearch } = await ready()
    store.go('folders')
    const e = key('f', { ctrlKey: true })
    expect(store.handleKey(e)).toBe(true)
    expect(e.prevented).toBe(true)
    expect(store.view).toBe('library')
    await flush()
    expect(focusSearch).toHaveBeenCalledOnce()
  })

  it.each([
    ['a sheet is open', (s: ReturnType<typeof createStore>) => s.openSheet({ kind: 'problems' }), true],
    ['a pair request is showing', (s: ReturnType<typeof createStore>) => { s.pairRequest = { requestId: 'r', deviceId: 'd', phoneName: 'p', at: 0 } }, true],
    ['the first-run screen shows', (s: ReturnType<typeof createStore>) => { s.onboarding = true }, false],
    ['the frame is not up yet', (s: ReturnType<typeof createStore>) => { s.folders = null }, false],
  ])('Ctrl+F does nothing while %s', async (_n, arrange, taken) => {
    const { store, focusSearch } = await ready()
    store.go('folders')
    arrange(store)
    expect(store.handleKey(key('F', { ctrlKey: true }))).toBe(taken)
    await flush()
    expect(focusSearch).not.toHaveBeenCalled()
    expect(store.view).toBe('folders')
  })

  it('on a Mac the shortcuts use ⌘', async () => {
    const { store, focusSearch } = await ready('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)')
    expect(store.handleKey(key('f', { ctrlKey: true }))).toBe(false)
    expect(store.handleKey(key('f', { metaKey: true }))).toBe(true)
    await flush()
    expect(focusSearch).toHaveBeenCalledOnce()
  })

  it.each([
    ['on a button', { target: button }, true],
    ['with no focus', {}, true],
    ['in the search field', { target: input }, false],
    ['in a text area', { target: { tagName: 'TEXTAREA' } }, false],
    ['in editable content', { target: editable }, false],
    ['with Shift', { shiftKey: true }, false],
  ])('Ctrl+Z %s', async (_n, mods, undoes) => {
    const { store } = await ready()
    const action = vi.fn(async () => {})
    store.showToast('Moved.', 'info', action)
    store.handleKey(key('z', { ctrlKey: true, ...mods }))
    await flush()
    expect(action).toHaveBeenCalledTimes(undoes ? 1 : 0)
  })

  it('Escape closes the sheet, unless a pair request is showing', async () => {
    const { store } = await ready()
    expect(store.handleKey(key('Escape'))).toBe(false)
    store.openSheet({ kind: 'problems' })
    store.pairRequest = { requestId: 'r', deviceId: 'd', phoneName: 'p', at: 0 }
    expect(store.handleKey(key('Escape'))).toBe(false)
    expect(store.sheet?.kind).toBe('problems')
    store.pairRequest = null
    expect(store.handleKey(key('Escape'))).toBe(true)
    expect(store.sheet).toBeNull()
  })
})

describe('context menus', () => {
  it('open at the pointer, or beside the element for the keyboard', () => {
    const { store } = make()
    const run = vi.fn()
    store.openMenu({ clientX: 300, clientY: 200 }, 'Night Drive', [{ label: 'Rename…', run }])
    expect(store.menu).toMatchObject({ x: 300, y: 200, label: 'Night Drive' })
    const row = { getBoundingClientRect: () => ({ left: 40, top: 100, width: 200, height: 30 }) }
    store.openMenu({ currentTarget: row as unknown as EventTarget }, 'Night Drive', [{ label: 'Rename…', run }])
    expect(store.menu).toMatchObject({ x: 64, y: 115 })
    store.chooseMenuItem(store.menu!.items[0]!)
    expect(store.menu).toBeNull()
    expect(run).toHaveBeenCalledOnce()
  })
})

describe('folder actions', () => {
  it.each([
    ['rescan fails', { rescan: async () => { throw 'the worker has stopped: sending on a closed channel' } }, (s: ReturnType<typeof createStore>) => s.rescan(), 'the worker has stopped: sending on a closed channel'],
    ['the picker fails', { chooseFolders: async () => { throw 'no portal' } }, (s: ReturnType<typeof createStore>) => s.addFolders(), "The folder picker didn't open: no portal"],
  ])('%s: an error toast', async (_n, api, act, message) => {
    const { store } = make(api)
    await act(store)
    expect(store.toast).toMatchObject({ message, tone: 'error' })
  })
})

describe('decisions and their undo', () => {
  const lib = library([song('s1', ['k1', 'k2'], 'Night Drive'), song('s2', ['k3'], 'Ember')])

  it('a rename is undone by renaming back to the name it had', async () => {
    const { store, api } = make({ apply: vi.fn(async () => library([song('s1', ['k1', 'k2'], 'Harbour'), song('s2', ['k3'], 'Ember')])) })
    store.setLibrary(lib)
    await store.decide({ kind: 'rename', songId: 's1', name: 'Harbour' }, 'Renamed Night Drive to Harbour.')
    expect(store.toast).toMatchObject({ message: 'Renamed Night Drive to Harbour.', tone: 'info' })
    expect(store.songsById.get('s1')?.name).toBe('Harbour')
    await store.undo()
    expect(vi.mocked(api.apply).mock.calls.at(-1)?.[0]).toEqual({ kind: 'rename', songId: 's1', name: 'Night Drive' })
    expect(store.toast?.message).toBe('Undone.')
  })

  it('setting a song aside is undone by restoring each version in turn', async () => {
    const { store, api } = make({ apply: vi.fn(async () => lib) })
    store.setLibrary(lib)
    await store.setAsideSong(lib.songs[0]!)
    expect(vi.mocked(api.apply).mock.calls[0]?.[0]).toEqual({ kind: 'set_aside', assetKeys: ['k1', 'k2'] })
    expect(store.toast?.message).toBe("Set aside Night Drive and its 2 versions. It's under Set aside.")
    await store.undo()
    expect(vi.mocked(api.apply).mock.calls.slice(1).map((c) => c[0])).toEqual([
      { kind: 'restore', assetKey: 'k1' },
      { kind: 'restore', assetKey: 'k2' },
    ])
  })

  it('a failed decision keeps the library and says why; a second one waits for the first', async () => {
    let finish!: (v: unknown) => void
    const { store, api } = make({ apply: vi.fn(() => new Promise((_, reject) => { finish = reject })) })
    store.setLibrary(lib)
    const first = store.decide({ kind: 'rename', songId: 's2', name: 'Embers' }, 'Renamed.')
    await store.decide({ kind: 'rename', songId: 's2', name: 'Other' }, 'Renamed.')
    expect(api.apply).toHaveBeenCalledOnce()
    finish('a song needs a name')
    await first
    expect(store.pending).toBe(false)
    expect(store.toast).toMatchObject({ message: "Didn't apply: a song needs a name", tone: 'error', undo: null })
    expect(store.library).toEqual(lib)
  })

  it('nothing is offered to undo a rename of a song that is not loaded', () => {
    const { store } = make()
    expect(store.inverseOf({ kind: 'rename', songId: 's1', name: 'x' })).toBeNull()
    store.setLibrary(lib)
    expect(store.inverseOf({ kind: 'rename', songId: 'gone', name: 'x' })).toBeNull()
  })
})

describe('pair requests', () => {
  const request = { requestId: 'r1', deviceId: '3f9a0c1d2e4b5a6978c0d1e2f3a4b5c6', phoneName: 'Sam’s iPhone' }

  it.each([
    ['refused', false, null, 'Sam’s iPhone was not paired.'],
    ['refused while pairing', false, 'pair', null],
    ['allowed', true, null, null],
    ['failing', true, null, "Didn't answer: the phone connection is still starting"],
  ])('%s', async (_n, allow, sheet, toast) => {
    const fails = String(toast).startsWith("Didn't")
    const { store, emit } = make({
      pairingRespond: vi.fn(async () => { if (fails) throw 'the phone connection is still starting'; return null }),
    }, { now: () => 1000 })
    await store.init()
    if (sheet) store.openSheet({ kind: 'pair' })
    emit('pair-request', request)
    expect(store.pairRequest).toEqual({ ...request, at: 1000 })
    await store.respondToPair(allow)
    expect(store.pairRequest).toBeNull()
    expect(store.responding).toBe(false)
    expect(store.toast?.message ?? null).toBe(toast)
  })

  it('"pairing-ended" clears the request and keeps "cancelled" out of the pairing', async () => {
    const { store, emit } = make()
    await store.init()
    emit('pair-request', request)
    emit('pairing-ended', { reason: 'cancelled' })
    expect(store.pairRequest).toBeNull()
    expect(store.pairing.ended).toBeNull()
    emit('pairing-ended', { reason: 'denied' })
    expect(store.pairing.ended).toBe('denied')
    emit('pairing-done', { deviceId: 'd', name: 'Sam’s iPhone' })
    expect(store.pairing).toMatchObject({ ended: null, done: { name: 'Sam’s iPhone' } })
    expect(store.toast?.message).toBe('Sam’s iPhone is paired.')
  })
})
