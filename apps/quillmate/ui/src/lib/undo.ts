// How each decision is taken back, worked out from the library as it is
// before the decision goes out. The actions run later, against whatever the
// library has become by then.
import type { Decision, LibraryView, Song, SongVersion } from '../types'

export type UndoAction = () => Promise<unknown>

/** What an undo action needs of the store while it runs. */
export interface UndoOps {
  /** Applies a decision; its reply becomes the library. */
  raw(decision: Decision): Promise<void>
  /** Puts a version back into a song, or makes it a song of its own when that song is gone. */
  moveBack(assetKey: string, songId: string): Promise<void>
  reconcile(): void
  /** The library as it is at this moment. */
  library(): LibraryView | null
}

// A tempo back at the detected value within these is sent as null, so the
// version follows the detection again.
const BPM_NEAR = 0.005
const DOWNBEAT_NEAR = 0.001

export function songHolding(lib: LibraryView | null, assetKey: string): Song | null {
  for (const song of lib?.songs ?? []) if (song.versions.some((v) => v.assetKey === assetKey)) return song
  return null
}

function versionOf(lib: LibraryView, assetKey: string): SongVersion | null {
  return songHolding(lib, assetKey)?.versions.find((v) => v.assetKey === assetKey) ?? null
}

export function inverseOf(decision: Decision, lib: LibraryView | null, ops: UndoOps): UndoAction | null {
  if (!lib) return null
  const byId = (id: string) => lib.songs.find((s) => s.id === id) ?? null
  switch (decision.kind) {
    case 'move': {
      const from = songHolding(lib, decision.assetKey)
      if (from) return () => ops.moveBack(decision.assetKey, from.id)
      const aside = lib.setAside.find((i) => i.assetKey === decision.assetKey)
      if (!aside) return null
      // A file the user had set aside goes back there, not under "Not music".
      if (aside.kind === 'hidden') return () => ops.raw({ kind: 'set_aside', assetKeys: [decision.assetKey] })
      return () => ops.raw({ kind: 'not_music', assetKey: decision.assetKey })
    }
    case 'split': {
      const from = songHolding(lib, decision.assetKey)
      return from ? () => ops.moveBack(decision.assetKey, from.id) : null
    }
    case 'reject': {
      const song = byId(decision.songId)
      const inIt = song?.versions.some((v) => v.assetKey === decision.assetKey) ?? false
      return song && inIt && song.versions.length > 1 ? () => ops.moveBack(decision.assetKey, song.id) : null
    }
    case 'not_music':
      return () => ops.raw({ kind: 'restore', assetKey: decision.assetKey })
    case 'set_aside': {
      const keys = [...decision.assetKeys]
      return async () => {
        for (const assetKey of keys) await ops.raw({ kind: 'restore', assetKey })
        ops.reconcile()
      }
    }
    case 'restore': {
      const item = lib.setAside.find((i) => i.assetKey === decision.assetKey)
      if (item?.kind === 'not_music') return () => ops.raw({ kind: 'not_music', assetKey: decision.assetKey })
      if (item?.kind === 'hidden') return () => ops.raw({ kind: 'set_aside', assetKeys: [decision.assetKey] })
      // The scan set it aside by itself; putting it back is not undone.
      return null
    }
    case 'rename': {
      const song = byId(decision.songId)
      if (!song) return null
      const name = song.name
      return () => ops.raw({ kind: 'rename', songId: song.id, name })
    }
    case 'merge': {
      const merged = decision.songIds
        .slice(1)
        .map(byId)
        .filter((s): s is Song => s !== null && s.versions.length > 0)
        .map((s) => ({ name: s.name, keys: s.versions.map((v) => v.assetKey) }))
      if (merged.length === 0) return null
      return async () => {
        for (const { name, keys } of merged) {
          const [first, ...rest] = keys as [string, ...string[]]
          await ops.raw({ kind: 'split', assetKey: first })
          const home = songHolding(ops.library(), first)
          if (!home) continue
          for (const assetKey of rest) await ops.raw({ kind: 'move', assetKey, toSongId: home.id })
          const now = ops.library()?.songs.find((s) => s.id === home.id) ?? home
          if (now.name !== name) await ops.raw({ kind: 'rename', songId: home.id, name })
        }
        ops.reconcile()
      }
    }
    case 'tempo': {
      const version = versionOf(lib, decision.assetKey)
      if (!version) return null
      const t = version.tempo
      let bpm: number | null = null
      let downbeatS: number | null = null
      if (t && t.source === 'artist') {
        const d = t.detected
        bpm = d && Math.abs(t.bpm - d.bpm) <= BPM_NEAR ? null : t.bpm
        downbeatS = d && Math.abs(t.downbeatS - d.downbeatS) <= DOWNBEAT_NEAR ? null : t.downbeatS
      }
      return () => ops.raw({ kind: 'tempo', assetKey: decision.assetKey, bpm, downbeatS })
    }
    case 'confirm':
      return null
  }
}
