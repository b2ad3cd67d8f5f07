// The store's side of a comparison: its state and the actions the views call
// (the flow itself lives with the engine).
import { readBarStep, readMatchLoudness } from '../lib/storage'
import * as compare from '../compare/session'
import type { CompareSeams } from '../compare/session'
import type { AppStore, StoreContext } from './types'

export function useComparison(s: AppStore, ctx: StoreContext) {
  const seams: CompareSeams = { createEngine: ctx.createEngine, storage: ctx.storage, unsubscribe: null }
  return {
    comparePick: null,
    compareSongId: null,
    compare: null,
    cmp: null,
    engine: null,
    matchLoudness: readMatchLoudness(ctx.storage),
    barStep: readBarStep(ctx.storage),
    pickCompare(song, version) {
      compare.pickCompare(s, song, version)
    },
    togglePick(key) {
      compare.togglePick(s, key)
    },
    openCompare(song, keys, loop = false) {
      return compare.openCompare(s, seams, song, keys, loop)
    },
    endCompare() {
      compare.endCompare(s, seams)
    },
    setMatchLoudness(on) {
      compare.setMatchLoudness(s, seams, on)
    },
    setBarStep(step) {
      compare.setBarStep(s, seams, step)
    },
    grid(key) {
      return compare.gridFor(s, key)
    },
    versionOf(key) {
      return compare.versionOf(s, key)
    },
  } satisfies Pick<
    AppStore,
    | 'comparePick' | 'compareSongId' | 'compare' | 'cmp' | 'engine' | 'matchLoudness' | 'barStep' | 'pickCompare' | 'togglePick'
    | 'openCompare' | 'endCompare' | 'setMatchLoudness' | 'setBarStep' | 'grid' | 'versionOf'
  >
}
