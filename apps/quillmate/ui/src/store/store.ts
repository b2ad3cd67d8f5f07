// The page's one reactive state: what the backend answered, what the user is
// looking at, and the frame's sheets, menus and toasts.
import { computed, markRaw, reactive, toRaw, type ComputedRef } from 'vue'
import type { AppStore, StoreContext } from './types'
import { useToasts } from './toasts'
import { useSheets } from './sheets'
import { useMenus } from './menus'
import { useNavigation } from './navigation'
import { useKeyboard } from './keyboard'
import { useComparison } from './comparison'
import { usePreview } from './preview'
import { useDecisions } from './decisions'
import { usePhones } from './phones'
import { useFolders } from './folders'
import type { Api } from '../bridge/api'
import type { LibraryView, ReviewItem, ScanStatus, Song } from '../types'
import { errorText } from '../lib/errors'
import { buildSearchIndex, filterSongs } from '../lib/search'
import { platformOf, type Platform } from '../lib/format'
import { songHolding } from '../lib/undo'
import * as compare from '../compare/session'
import type { CompareSeams } from '../compare/session'

export type {
  AppStore, AudioLike, EngineFactory, KeyLike, Menu, MenuItem, MenuTrigger, Pairing, Player, Sheet, SheetKind, StoreDeps, Timers, Toast,
  UndoAction, ViewName,
} from './types'
export { TOAST_MS, TOAST_MS_WITH_UNDO } from './toasts'
export { VIEWS } from './navigation'
export { isEditable } from './keyboard'
export { STILL_ENCODING, DID_NOT_PLAY } from './preview'
export { NOT_WATCHED } from './folders'
import type { AudioLike, SheetKind, StoreDeps } from './types'

interface Derived {
  songsById: ComputedRef<Map<string, Song>>
  songOf: ComputedRef<Map<string, Song>>
  searchIndex: ComputedRef<ReturnType<typeof buildSearchIndex>>
  filteredSongs: ComputedRef<Song[]>
  reviewCount: ComputedRef<number>
  selectedSong: ComputedRef<Song | null>
  missingFolders: ComputedRef<number>
}

/** What the store keeps outside reactivity: elements, timers and the injected seams. */
interface Internal {
  deps: Required<Omit<StoreDeps, 'doc' | 'storage' | 'audio' | 'createEngine'>> & { doc: Document | null; audio?: () => AudioLike }
  compare: CompareSeams
  sheetReturn: Element | null
  toastTimer: unknown
  subscribed: boolean
  derived: Derived | null
  /** What closing a sheet of a kind does beyond closing it (pairing ends, the next folder). */
  dismissers: Partial<Record<SheetKind, () => void>>
  /** Focuses and selects the library search field once it is on the page. */
  focusSearch: (() => void) | null
  audio: AudioLike | null
}

class StoreBase {
  declare toast: AppStore['toast']
  declare showToast: AppStore['showToast']
  declare dismissToast: AppStore['dismissToast']
  declare sheet: AppStore['sheet']
  declare openSheet: AppStore['openSheet']
  declare closeSheet: AppStore['closeSheet']
  declare dismissSheet: AppStore['dismissSheet']
  declare onDismiss: AppStore['onDismiss']
  declare menu: AppStore['menu']
  declare openMenu: AppStore['openMenu']
  declare closeMenu: AppStore['closeMenu']
  declare chooseMenuItem: AppStore['chooseMenuItem']
  declare view: AppStore['view']
  declare onboarding: AppStore['onboarding']
  declare selectedSongId: AppStore['selectedSongId']
  declare selectedReviewId: AppStore['selectedReviewId']
  declare highlightKey: AppStore['highlightKey']
  declare go: AppStore['go']
  declare selectSong: AppStore['selectSong']
  declare selectReview: AppStore['selectReview']
  declare openLibrary: AppStore['openLibrary']
  declare registerSearchField: AppStore['registerSearchField']
  declare handleKey: AppStore['handleKey']
  declare comparePick: AppStore['comparePick']
  declare compareSongId: AppStore['compareSongId']
  declare compare: AppStore['compare']
  declare cmp: AppStore['cmp']
  declare engine: AppStore['engine']
  declare matchLoudness: AppStore['matchLoudness']
  declare barStep: AppStore['barStep']
  declare pickCompare: AppStore['pickCompare']
  declare togglePick: AppStore['togglePick']
  declare openCompare: AppStore['openCompare']
  declare endCompare: AppStore['endCompare']
  declare setMatchLoudness: AppStore['setMatchLoudness']
  declare setBarStep: AppStore['setBarStep']
  declare grid: AppStore['grid']
  declare versionOf: AppStore['versionOf']
  declare player: AppStore['player']
  declare ensureAudio: AppStore['ensureAudio']
  declare closeCompare: AppStore['closeCompare']
  declare play: AppStore['play']
  declare toggle: AppStore['toggle']
  declare seek: AppStore['seek']
  declare stop: AppStore['stop']
  declare pausePreview: AppStore['pausePreview']
  declare pending: AppStore['pending']
  declare undo: AppStore['undo']
  declare decide: AppStore['decide']
  declare followAfter: AppStore['followAfter']
  declare raw: AppStore['raw']
  declare inverseOf: AppStore['inverseOf']
  declare moveBack: AppStore['moveBack']
  declare putBack: AppStore['putBack']
  declare setAsideSong: AppStore['setAsideSong']
  declare setAsideVersion: AppStore['setAsideVersion']
  declare phones: AppStore['phones']
  declare phonesError: AppStore['phonesError']
  declare peer: AppStore['peer']
  declare pairing: AppStore['pairing']
  declare pairRequest: AppStore['pairRequest']
  declare responding: AppStore['responding']
  declare initPhones: AppStore['initPhones']
  declare loadPhones: AppStore['loadPhones']
  declare loadPeer: AppStore['loadPeer']
  declare respondToPair: AppStore['respondToPair']
  declare startPairing: AppStore['startPairing']
  declare endPairing: AppStore['endPairing']
  declare removePhone: AppStore['removePhone']
  declare folders: AppStore['folders']
  declare foldersError: AppStore['foldersError']
  declare status: AppStore['status']
  declare readonly missingFolders: AppStore['missingFolders']
  declare loadFolders: AppStore['loadFolders']
  declare loadStatus: AppStore['loadStatus']
  declare rescan: AppStore['rescan']
  declare addFolders: AppStore['addFolders']
  declare chooser: AppStore['chooser']
  declare nextChooser: AppStore['nextChooser']
  declare chooseSubfolders: AppStore['chooseSubfolders']
  declare removeFolder: AppStore['removeFolder']
  declare watchAgain: AppStore['watchAgain']
  library: LibraryView | null = null
  libraryError: string | null = null
  search = ''
  readonly platform: Platform
  private readonly internal: Internal

  constructor(deps: StoreDeps) {
    const doc = deps.doc === undefined ? (typeof document === 'undefined' ? null : document) : deps.doc
    this.internal = markRaw({
      deps: {
        api: deps.api,
        doc,
        timers: deps.timers ?? {
          setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
          clearTimeout: (h) => globalThis.clearTimeout(h as number),
        },
        nextFrame: deps.nextFrame ?? ((fn) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => fn()) : setTimeout(fn, 0))),
        now: deps.now ?? (() => Date.now()),
        userAgent: deps.userAgent ?? (typeof navigator === 'undefined' ? '' : navigator.userAgent),
        audio: deps.audio,
      },
      sheetReturn: null,
      toastTimer: null,
      subscribed: false,
      derived: null,
      dismissers: {},
      focusSearch: null,
      audio: null,
      compare: { createEngine: deps.createEngine ?? compare.defaultEngineFactory, storage: deps.storage, unsubscribe: null },
    })
    this.platform = platformOf(this.internal.deps.userAgent)
  }

  get api(): Api {
    return this.internal.deps.api
  }

  /** Derived values are built against the reactive proxy, once. */
  attachDerived(): void {
    const s = this
    this.internal.derived = markRaw({
      songsById: computed(() => new Map((s.library?.songs ?? []).map((song) => [song.id, song]))),
      songOf: computed(() => {
        const m = new Map<string, Song>()
        for (const song of s.library?.songs ?? []) for (const v of song.versions) m.set(v.assetKey, song)
        return m
      }),
      searchIndex: computed(() => buildSearchIndex(s.library?.songs ?? [])),
      // The index is built only while a search is typed.
      filteredSongs: computed(() =>
        s.search.trim() === '' ? (s.library?.songs ?? []) : filterSongs(s.derived.searchIndex.value, s.search),
      ),
      reviewCount: computed(() => s.library?.review.length ?? 0),
      selectedSong: computed(() => {
        const byId = s.derived.songsById.value
        if (s.view === 'check') {
          const item = s.selectedReview
          if (!item) return null
          const id = item.kind === 'suggestion' && item.targetSongId ? item.targetSongId : item.songId
          return byId.get(id) ?? null
        }
        return s.selectedSongId ? (byId.get(s.selectedSongId) ?? null) : null
      }),
      missingFolders: computed(() => (s.folders ?? []).filter((f) => f.state !== 'ok').length),
    }) as Derived
  }

  private get derived(): Derived {
    const d = this.internal.derived
    if (!d) throw new Error('AppStore used before attachDerived')
    return d
  }

  get songsById(): Map<string, Song> {
    return this.derived.songsById.value
  }
  get songOf(): Map<string, Song> {
    return this.derived.songOf.value
  }
  get filteredSongs(): Song[] {
    return this.derived.filteredSongs.value
  }
  get reviewCount(): number {
    return this.derived.reviewCount.value
  }
  get selectedSong(): Song | null {
    return this.derived.selectedSong.value
  }
  get selectedReview(): ReviewItem | null {
    if (!this.selectedReviewId) return null
    return this.library?.review.find((r) => r.id === this.selectedReviewId) ?? null
  }

  // Start-up and loading

  async init(): Promise<void> {
    await Promise.all([this.loadFolders(), this.loadStatus()])
    if (this.folders && this.folders.length === 0) this.onboarding = true
    await this.loadLibrary()
    if (this.internal.subscribed) return
    this.internal.subscribed = true
    await Promise.all([
      this.api.listen('library-changed', () => {
        void this.loadLibrary()
        void this.loadFolders()
      }),
      this.api.listen('status-changed', (payload) => {
        this.status = payload as ScanStatus
      }),
    ]).catch((e) => console.error('subscribing to the library failed', e))
    await this.initPhones()
  }

  async loadLibrary(): Promise<void> {
    try {
      const view = await this.api.library()
      this.setLibrary(view)
    } catch (e) {
      this.libraryError = errorText(e)
    }
  }

  /** A fresh library from a load or a decision's reply. */
  setLibrary(view: LibraryView): void {
    // A library is replaced whole, never changed in place: deep reactivity over
    // thousands of versions would only cost time.
    this.library = markRaw(view)
    this.libraryError = null
    this.reconcileSelection()
    const songId = this.sheet?.songId
    if (songId && !this.songsById.has(songId)) this.closeSheet()
    this.warmSearch()
  }

  /** Builds the search index while the page is idle, so the first keystroke finds it ready. */
  private warmSearch(): void {
    const build = () => void this.derived.searchIndex.value
    if (typeof requestIdleCallback === 'function') requestIdleCallback(build, { timeout: 2000 })
  }

  async retryLibrary(): Promise<void> {
    this.libraryError = null
    this.library = null
    await this.loadLibrary()
  }

  reconcileSelection(): void {
    const lib = this.library
    if (!lib) return
    if (this.selectedSongId !== null && !this.songsById.has(this.selectedSongId)) {
      this.selectedSongId = lib.songs[0]?.id ?? null
    }
    if (this.selectedReviewId !== null && !lib.review.some((r) => r.id === this.selectedReviewId)) {
      this.selectedReviewId = lib.review[0]?.id ?? null
    }
  }

  // Phones (the views are their own; start-up loads them and follows their events)

  // Folders

  // Navigation

  // Sheets

  // Context menus

  // Toasts and undo

  // Decisions

  /** The song that holds a version in the present library. */
  songHolding(assetKey: string): Song | null {
    return songHolding(this.library, assetKey)
  }

  // Preview: one audio element playing listening copies through their stream address

  // Comparison (the flow itself lives with the engine)

  // Keyboard

}

function contextOf(deps: StoreDeps): StoreContext {
  return {
    api: deps.api,
    doc: deps.doc === undefined ? (typeof document === 'undefined' ? null : document) : deps.doc,
    timers: deps.timers ?? {
      setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
      clearTimeout: (h) => globalThis.clearTimeout(h as number),
    },
    nextFrame: deps.nextFrame ?? ((fn) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => fn()) : setTimeout(fn, 0))),
    now: deps.now ?? (() => Date.now()),
    userAgent: deps.userAgent ?? (typeof navigator === 'undefined' ? '' : navigator.userAgent),
    storage: deps.storage,
    audio: deps.audio,
    createEngine: deps.createEngine ?? compare.defaultEngineFactory,
  }
}

export function createStore(deps: StoreDeps): AppStore {
  const ctx = contextOf(deps)
  const base = reactive(new StoreBase(deps)) as StoreBase
  base.attachDerived()
  const store = base as unknown as AppStore
  const target = toRaw(base)
  for (const part of [useToasts(store, ctx), useSheets(store, ctx), useMenus(store, ctx), useNavigation(store), useKeyboard(store), useComparison(store, ctx), usePreview(store, ctx), useDecisions(store), usePhones(store, ctx), useFolders(store, ctx)]) Object.defineProperties(target, Object.getOwnPropertyDescriptors(part))
  store.onDismiss('subfolders', () => store.nextChooser())
  // However the pairing sheet closes, its code goes with it.
  store.onDismiss('pair', () => void store.endPairing())
  return store
}
