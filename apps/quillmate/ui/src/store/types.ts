// The shapes the store's parts share: what the frame shows (views, sheets,
// menus, toasts), the preview's player, the pairing sheet's state and the
// seams a store is made with.
import type { Api } from '../bridge/api'
import type {
  Decision, LibraryView, PairedPhone, PairingEndReason, PairingOffer, PairRequest, PeerStatus, ReviewItem, ScanStatus,
  SetAsideItem, Song, SongVersion, WatchFolder,
} from '../types'
import type { StorageLike } from '../lib/storage'
import type { UndoAction } from '../lib/undo'
import type { Platform } from '../lib/format'
import type { SubfolderSheet } from '../lib/chooser'
import type { CompareEngine, EngineState, Loader, VersionInput } from '../compare/engine'
import type { Grid } from '../compare/bars'

export type { UndoAction } from '../lib/undo'

export type ViewName = 'library' | 'check' | 'setaside' | 'folders' | 'phones'

export type SheetKind = 'version' | 'move' | 'merge' | 'rename' | 'problems' | 'pair' | 'subfolders' | 'report'

export interface Sheet {
  kind: SheetKind
  /** The song the sheet is about; the sheet closes when a fresh library no longer has it. */
  songId?: string
  [more: string]: unknown
}

export interface MenuItem {
  label: string
  icon?: string
  run: () => void
}

export interface Menu {
  x: number
  y: number
  label: string
  items: MenuItem[]
  returnFocus: HTMLElement | null
}

export interface Toast {
  id: number
  message: string
  tone: 'info' | 'error'
  undo: UndoAction | null
}

export interface Pairing {
  code: PairingOffer | null
  error: string | null
  ended: PairingEndReason | null
  done: { deviceId: string; name: string } | null
}

export interface Player {
  state: 'idle' | 'loading' | 'playing' | 'paused' | 'error'
  assetKey?: string
  songId?: string
  label?: string
  songName?: string
  current?: number
  duration?: number
  error?: string
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown
  clearTimeout(handle: unknown): void
}

export type EngineFactory = (load: Loader) => CompareEngine

export interface StoreDeps {
  api: Api
  doc?: Document | null
  timers?: Timers
  /** Runs a callback on the next frame (focus return after a sheet closes). */
  nextFrame?: (fn: () => void) => void
  now?: () => number
  storage?: StorageLike | null
  userAgent?: string
  /** Makes the preview's one audio element. */
  audio?: () => AudioLike
  createEngine?: EngineFactory
}

/** What the preview uses of the page's audio element. */
export interface AudioLike {
  preload: string
  muted: boolean
  src: string
  currentTime: number
  readonly duration: number
  readonly paused: boolean
  play(): Promise<void>
  pause(): void
  load(): void
  removeAttribute(name: string): void
  getAttribute(name: string): string | null
  addEventListener(type: string, fn: () => void): void
}

/** A keyboard event as the window handler reads it. */
export interface KeyLike {
  key: string
  ctrlKey: boolean
  metaKey: boolean
  shiftKey: boolean
  altKey: boolean
  target: EventTarget | null
  preventDefault(): void
}

/** A pointer or keyboard event that opened a context menu. */
export interface MenuTrigger {
  /** "" when a keyboard opened the menu (pointer events only). */
  pointerType?: string
  clientX?: number
  clientY?: number
  currentTarget?: EventTarget | null
  target?: EventTarget | null
}

export interface ComparePick {
  songId: string
  picked: string[]
}

export interface CompareSetup {
  songId: string
  keys: string[]
  inputs: VersionInput[]
  gainsDb: number[]
  aligned: boolean
}

/** The seams a store's parts share, with the defaults filled in. */
export interface StoreContext {
  api: Api
  doc: Document | null
  timers: Timers
  nextFrame: (fn: () => void) => void
  now: () => number
  userAgent: string
  storage: StorageLike | null | undefined
  audio?: () => AudioLike
  createEngine: EngineFactory
}

/** The page's one reactive state, as the components see it; each part of it lives in a file of its own. */
export interface AppStore {
  readonly api: Api
  readonly platform: Platform

  // library.ts
  library: LibraryView | null
  libraryError: string | null
  search: string
  readonly songsById: Map<string, Song>
  readonly songOf: Map<string, Song>
  readonly filteredSongs: Song[]
  readonly reviewCount: number
  readonly selectedSong: Song | null
  readonly selectedReview: ReviewItem | null
  init(): Promise<void>
  loadLibrary(): Promise<void>
  setLibrary(view: LibraryView): void
  retryLibrary(): Promise<void>
  reconcileSelection(): void
  songHolding(assetKey: string): Song | null

  // folders.ts
  folders: WatchFolder[] | null
  foldersError: string | null
  status: ScanStatus | null
  readonly missingFolders: number
  loadFolders(): Promise<void>
  loadStatus(): Promise<void>
  /** A status from an event or a read; the folders are read again once a scan ends. */
  takeStatus(status: ScanStatus): void
  rescan(): Promise<void>
  addFolders(): Promise<void>
  chooser(path: string, queue?: string[]): void
  nextChooser(): void
  chooseSubfolders(sheet: SubfolderSheet, unticked: string[]): Promise<void>
  removeFolder(folder: WatchFolder): Promise<void>
  watchAgain(folder: WatchFolder, entry: string): Promise<void>

  // phones.ts
  phones: PairedPhone[] | null
  phonesError: string | null
  peer: PeerStatus | null
  pairing: Pairing
  pairRequest: (PairRequest & { at: number }) | null
  responding: boolean
  initPhones(): Promise<void>
  loadPhones(): Promise<void>
  loadPeer(): Promise<void>
  respondToPair(allow: boolean): Promise<void>
  startPairing(): Promise<void>
  endPairing(): Promise<void>
  removePhone(phone: PairedPhone): Promise<void>

  // navigation.ts
  view: ViewName
  onboarding: boolean
  selectedSongId: string | null
  selectedReviewId: string | null
  highlightKey: string | null
  go(view: ViewName): void
  selectSong(id: string | null): void
  selectReview(id: string | null): void
  openLibrary(): void

  // sheets.ts
  sheet: Sheet | null
  openSheet(sheet: Sheet): void
  closeSheet(): void
  dismissSheet(): void
  onDismiss(kind: SheetKind, fn: () => void): void

  // menus.ts
  menu: Menu | null
  openMenu(event: MenuTrigger, label: string, items: MenuItem[]): void
  closeMenu(returnFocus?: boolean): void
  chooseMenuItem(item: MenuItem): void

  // toasts.ts
  toast: Toast | null
  showToast(message: string, tone?: Toast['tone'], undo?: UndoAction | null): void
  dismissToast(): void

  // decisions.ts
  pending: boolean
  undo(): Promise<void>
  decide(decision: Decision, message: string): Promise<void>
  followAfter(decision: Decision): void
  raw(decision: Decision): Promise<void>
  inverseOf(decision: Decision): UndoAction | null
  moveBack(assetKey: string, songId: string): Promise<void>
  putBack(items: SetAsideItem[], message: string): Promise<void>
  setAsideSong(song: Song): Promise<void>
  setAsideVersion(song: Song, version: SongVersion): Promise<void>

  // preview.ts
  player: Player
  ensureAudio(): AudioLike
  warmAudio(): Promise<void>
  closeCompare(): void
  play(song: Song, version: SongVersion): Promise<void>
  toggle(): void
  seek(seconds: number): void
  stop(): void
  pausePreview(): void

  // comparison.ts
  comparePick: ComparePick | null
  compareSongId: string | null
  compare: EngineState | null
  cmp: CompareSetup | null
  engine: CompareEngine | null
  matchLoudness: boolean
  barStep: number
  pickCompare(song: Song, version?: SongVersion): void
  togglePick(key: string): void
  openCompare(song: Song, keys: string[], loop?: boolean): Promise<void>
  endCompare(): void
  setMatchLoudness(on: boolean): void
  setBarStep(step: number): void
  grid(key: string | null | undefined): Grid | null
  versionOf(key: string | null | undefined): SongVersion | null

  // keyboard.ts
  registerSearchField(focus: (() => void) | null): void
  handleKey(e: KeyLike): boolean
}
