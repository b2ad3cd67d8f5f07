// The page's one reactive state, assembled from its parts: each part gives its
// slice of state and actions and reaches the others through the assembled store.
import { reactive } from 'vue'
import { platformOf } from '../lib/format'
import { defaultEngineFactory } from '../compare/session'
import type { AppStore, StoreContext, StoreDeps } from './types'
import { useLibrary } from './library'
import { useFolders } from './folders'
import { usePhones } from './phones'
import { useNavigation } from './navigation'
import { useSheets } from './sheets'
import { useMenus } from './menus'
import { useToasts } from './toasts'
import { useDecisions } from './decisions'
import { usePreview } from './preview'
import { useComparison } from './comparison'
import { useKeyboard } from './keyboard'

export type {
  AppStore, AudioLike, EngineFactory, KeyLike, Menu, MenuItem, MenuTrigger, Pairing, Player, Sheet, SheetKind, StoreDeps,
  Timers, Toast, UndoAction, ViewName,
} from './types'
export { VIEWS } from './navigation'
export { TOAST_MS, TOAST_MS_WITH_UNDO } from './toasts'
export { STILL_ENCODING, DID_NOT_PLAY } from './preview'
export { NOT_WATCHED } from './folders'
export { isEditable } from './keyboard'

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
    createEngine: deps.createEngine ?? defaultEngineFactory,
  }
}

type Parts = { api: AppStore['api']; platform: AppStore['platform'] } & ReturnType<typeof useLibrary> &
  ReturnType<typeof useFolders> & ReturnType<typeof usePhones> & ReturnType<typeof useNavigation> &
  ReturnType<typeof useSheets> & ReturnType<typeof useMenus> & ReturnType<typeof useToasts> &
  ReturnType<typeof useDecisions> & ReturnType<typeof usePreview> & ReturnType<typeof useComparison> &
  ReturnType<typeof useKeyboard>
// Every member of the store comes from one of the parts.
const covers = (parts: Parts): AppStore => parts
void covers

export function createStore(deps: StoreDeps): AppStore {
  const ctx = contextOf(deps)
  const target = {} as AppStore
  const store = reactive(target) as AppStore
  const parts = [
    { api: ctx.api, platform: platformOf(ctx.userAgent) },
    useLibrary(store, ctx),
    useFolders(store, ctx),
    usePhones(store, ctx),
    useNavigation(store),
    useSheets(store, ctx),
    useMenus(store, ctx),
    useToasts(store, ctx),
    useDecisions(store),
    usePreview(store, ctx),
    useComparison(store, ctx),
    useKeyboard(store),
  ]
  // Copied as descriptors, so the derived values stay getters.
  for (const part of parts) Object.defineProperties(target, Object.getOwnPropertyDescriptors(part))
  store.onDismiss('subfolders', () => store.nextChooser())
  // However the pairing sheet closes, its code goes with it.
  store.onDismiss('pair', () => void store.endPairing())
  return store
}
