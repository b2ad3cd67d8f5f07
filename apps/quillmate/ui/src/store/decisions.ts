// Decisions sent to the core, each with its toast and, where one can be worked
// out, the undo that takes it back.
import { errorText } from '../lib/errors'
import { inverseOf } from '../lib/undo'
import type { AppStore } from './types'

export function useDecisions(s: AppStore) {
  return {
    pending: false,

    async undo() {
      const action = s.toast?.undo
      if (!action || s.pending) return
      s.pending = true
      s.dismissToast()
      try {
        await action()
        s.showToast('Undone.')
      } catch (e) {
        s.showToast(`Couldn't undo: ${errorText(e)}`, 'error')
      } finally {
        s.pending = false
      }
    },

    /** Applies a decision with its toast and, where one can be worked out, its undo. */
    async decide(decision, message) {
      if (s.pending) return
      const undo = s.inverseOf(decision)
      s.pending = true
      try {
        s.setLibrary(await s.api.apply(decision))
        s.followAfter(decision)
        s.showToast(message, 'info', undo)
      } catch (e) {
        s.showToast(`Didn't apply: ${errorText(e)}`, 'error')
      } finally {
        s.pending = false
      }
    },

    /** In the library view, the selection follows the version or song a decision moved. */
    followAfter(decision) {
      if (s.view !== 'library') return
      if (decision.kind === 'move') s.selectSong(decision.toSongId)
      else if (decision.kind === 'merge') s.selectSong(decision.songIds[0] ?? null)
      else if (decision.kind === 'split' || decision.kind === 'restore') {
        const home = s.songOf.get(decision.assetKey)
        if (!home) return
        s.selectSong(home.id)
        s.highlightKey = decision.assetKey
      }
    },

    /** Applies a decision and takes the reply as the library; undo actions are built from these. */
    async raw(decision) {
      s.setLibrary(await s.api.apply(decision))
    },

    /** The action that takes a decision back, worked out from the library as it is before the decision. */
    inverseOf(decision) {
      return inverseOf(decision, s.library, {
        raw: (d) => s.raw(d),
        moveBack: (assetKey, songId) => s.moveBack(assetKey, songId),
        reconcile: () => s.reconcileSelection(),
        library: () => s.library,
      })
    },

    /** Puts a version back into a song, or makes it a song of its own when that song is gone. */
    async moveBack(assetKey, songId) {
      if (s.songsById.has(songId)) await s.raw({ kind: 'move', assetKey, toSongId: songId })
      else await s.raw({ kind: 'split', assetKey })
      if (s.view === 'library' && s.songsById.has(songId)) s.selectSong(songId)
    },

    /** Restores set-aside items one by one; no undo. */
    async putBack(items, message) {
      if (s.pending || items.length === 0) return
      s.pending = true
      try {
        for (const item of items) await s.raw({ kind: 'restore', assetKey: item.assetKey })
        s.reconcileSelection()
        s.showToast(message)
      } catch (e) {
        s.showToast(`Didn't put everything back: ${errorText(e)}`, 'error')
      } finally {
        s.pending = false
      }
    },

    setAsideSong(song) {
      const n = song.versions.length
      const what = n > 1 ? `${song.name} and its ${n} versions` : song.name
      return s.decide({ kind: 'set_aside', assetKeys: song.versions.map((v) => v.assetKey) }, `Set aside ${what}. It's under Set aside.`)
    },

    setAsideVersion(song, version) {
      return s.decide({ kind: 'set_aside', assetKeys: [version.assetKey] }, `Set aside ${version.label} from ${song.name}.`)
    },
  } satisfies Pick<
    AppStore,
    | 'pending' | 'undo' | 'decide' | 'followAfter' | 'raw' | 'inverseOf' | 'moveBack' | 'putBack' | 'setAsideSong'
    | 'setAsideVersion'
  >
}
