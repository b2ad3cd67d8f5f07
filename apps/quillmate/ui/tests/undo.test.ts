import { describe, expect, it } from 'vitest'
import { inverseOf, songHolding, type UndoOps } from '../src/lib/undo'
import type { Decision, LibraryView, SetAsideItem, Song, Tempo } from '../src/types'
import { library, song } from './fixtures'

const aside = (assetKey: string, kind: SetAsideItem['kind']): SetAsideItem => ({ assetKey, kind, name: assetKey, path: `/x/${assetKey}.wav`, note: null })

function withTempo(s: Song, tempo: Tempo | null): Song {
  return { ...s, versions: s.versions.map((v) => ({ ...v, tempo })) }
}

const artist = (bpm: number, downbeatS: number, detected: { bpm: number; downbeatS: number } | null): Tempo =>
  ({ bpm, downbeatS, beatsPerBar: 4, source: 'artist', confidence: 0.9, detected })

/**
 * Records what an undo sends, and plays just enough of the core for the
 * merge undo to find the song a split made.
 */
function recorder(start: LibraryView) {
  let lib: LibraryView = structuredClone(start)
  const sent: (Decision | { moveBack: [string, string] } | 'reconcile')[] = []
  let splits = 0
  const ops: UndoOps = {
    async raw(d) {
      sent.push(d)
      if (d.kind === 'split') {
        const from = songHolding(lib, d.assetKey)!
        const v = from.versions.find((x) => x.assetKey === d.assetKey)!
        from.versions = from.versions.filter((x) => x !== v)
        lib.songs.push({ ...song(`new${++splits}`, []), name: v.label, versions: [v] })
      } else if (d.kind === 'move') {
        const from = songHolding(lib, d.assetKey)!
        const v = from.versions.find((x) => x.assetKey === d.assetKey)!
        from.versions = from.versions.filter((x) => x !== v)
        lib.songs.find((s) => s.id === d.toSongId)!.versions.push(v)
      }
      lib = { ...lib, songs: lib.songs.filter((s) => s.versions.length > 0) }
    },
    async moveBack(assetKey, songId) {
      sent.push({ moveBack: [assetKey, songId] })
    },
    reconcile: () => void sent.push('reconcile'),
    library: () => lib,
  }
  return { ops, sent }
}

// Before each decision: A holds a1 a2, B holds b1 b2 b3, C holds c1 alone;
// h1 was set aside by the user, n1 marked not music, s1 set aside as short.
const BEFORE: LibraryView = {
  ...library([
    song('A', ['a1', 'a2'], 'Night Drive'),
    song('B', ['b1', 'b2', 'b3'], 'Harbour Lights'),
    withTempo(song('C', ['c1'], 'Ember'), artist(128, 0.25, { bpm: 127.996, downbeatS: 0.2495 })),
    withTempo(song('D', ['d1'], 'Orbit'), artist(128, 0.25, { bpm: 120, downbeatS: 0.1 })),
    withTempo(song('E', ['e1'], 'Kite'), { ...artist(100, 0.5, { bpm: 100, downbeatS: 0.5 }), source: 'auto' }),
  ]),
  setAside: [aside('h1', 'hidden'), aside('n1', 'not_music'), aside('s1', 'short'), aside('x1', 'silent'), aside('t1', 'set')],
}

describe('undo of each kind of decision', () => {
  it.each<[string, Decision, unknown[] | null]>([
    ['move: back to the song it was in', { kind: 'move', assetKey: 'a1', toSongId: 'B' }, [{ moveBack: ['a1', 'A'] }]],
    ['move of a file the user set aside: set aside again', { kind: 'move', assetKey: 'h1', toSongId: 'B' }, [{ kind: 'set_aside', assetKeys: ['h1'] }]],
    ['move of a not-music file: not music again', { kind: 'move', assetKey: 'n1', toSongId: 'B' }, [{ kind: 'not_music', assetKey: 'n1' }]],
    ['move of an unknown file: none', { kind: 'move', assetKey: 'zz', toSongId: 'B' }, null],
    ['split: back to the song it was in', { kind: 'split', assetKey: 'b2' }, [{ moveBack: ['b2', 'B'] }]],
    ['split of a file in no song: none', { kind: 'split', assetKey: 'h1' }, null],
    ['reject of a version in its song: back into it', { kind: 'reject', assetKey: 'b3', songId: 'B' }, [{ moveBack: ['b3', 'B'] }]],
    ['reject of a one-version song: none', { kind: 'reject', assetKey: 'c1', songId: 'C' }, null],
    ['reject of a suggestion (not in that song): none', { kind: 'reject', assetKey: 'a1', songId: 'B' }, null],
    ['not music: restore', { kind: 'not_music', assetKey: 'a2' }, [{ kind: 'restore', assetKey: 'a2' }]],
    ['set aside of three: restored one by one, then the selection', { kind: 'set_aside', assetKeys: ['b1', 'b2', 'b3'] },
      [{ kind: 'restore', assetKey: 'b1' }, { kind: 'restore', assetKey: 'b2' }, { kind: 'restore', assetKey: 'b3' }, 'reconcile']],
    ['restore of a not-music file: not music again', { kind: 'restore', assetKey: 'n1' }, [{ kind: 'not_music', assetKey: 'n1' }]],
    ['restore of a file the user set aside: set aside again', { kind: 'restore', assetKey: 'h1' }, [{ kind: 'set_aside', assetKeys: ['h1'] }]],
    ['restore of a short file: none', { kind: 'restore', assetKey: 's1' }, null],
    ['restore of a silent file: none', { kind: 'restore', assetKey: 'x1' }, null],
    ['restore of a set: none', { kind: 'restore', assetKey: 't1' }, null],
    ['rename: back to the name it has now', { kind: 'rename', songId: 'A', name: 'Midnight Drive' }, [{ kind: 'rename', songId: 'A', name: 'Night Drive' }]],
    ['rename of a song not loaded: none', { kind: 'rename', songId: 'Q', name: 'x' }, null],
    ['tempo set by the artist near the detection: null for both', { kind: 'tempo', assetKey: 'c1', bpm: 90, downbeatS: 0 },
      [{ kind: 'tempo', assetKey: 'c1', bpm: null, downbeatS: null }]],
    ['tempo set by the artist away from the detection: the values it had', { kind: 'tempo', assetKey: 'd1', bpm: 90, downbeatS: 0 },
      [{ kind: 'tempo', assetKey: 'd1', bpm: 128, downbeatS: 0.25 }]],
    ['tempo that followed the detection: null for both', { kind: 'tempo', assetKey: 'e1', bpm: 90, downbeatS: 0 },
      [{ kind: 'tempo', assetKey: 'e1', bpm: null, downbeatS: null }]],
    ['tempo with no tempo yet: null for both', { kind: 'tempo', assetKey: 'a1', bpm: 90, downbeatS: 0 },
      [{ kind: 'tempo', assetKey: 'a1', bpm: null, downbeatS: null }]],
    ['confirm: none', { kind: 'confirm', assetKey: 'a1' }, null],
    ['merge with a song not loaded: none', { kind: 'merge', songIds: ['A', 'Q'] }, null],
  ])('%s', async (_name, decision, expected) => {
    const { ops, sent } = recorder(BEFORE)
    const action = inverseOf(decision, BEFORE, ops)
    if (expected === null) {
      expect(action).toBeNull()
      return
    }
    expect(action).not.toBeNull()
    await action!()
    expect(sent).toEqual(expected)
  })

  it('the tempo undo keeps one value and drops the other when only one is near the detection', async () => {
    const lib = library([withTempo(song('C', ['c1']), artist(127.999, 0.5, { bpm: 128, downbeatS: 0.25 }))])
    const { ops, sent } = recorder(lib)
    await inverseOf({ kind: 'tempo', assetKey: 'c1', bpm: 100, downbeatS: 0 }, lib, ops)!()
    expect(sent).toEqual([{ kind: 'tempo', assetKey: 'c1', bpm: null, downbeatS: 0.5 }])
  })

  it('nothing to undo before a library is loaded', () => {
    const { ops } = recorder(BEFORE)
    expect(inverseOf({ kind: 'not_music', assetKey: 'a1' }, null, ops)).toBeNull()
  })

  it('a merge is undone by splitting each merged song back out, moving the rest into it and naming it again', async () => {
    // After merging B and C into A, A holds everything; the undo works from the library before.
    const merged: LibraryView = { ...BEFORE, songs: [{ ...BEFORE.songs[0]!, versions: BEFORE.songs.slice(0, 3).flatMap((s) => s.versions) }, ...BEFORE.songs.slice(3)] }
    const { ops, sent } = recorder(merged)
    const action = inverseOf({ kind: 'merge', songIds: ['A', 'B', 'C'] }, BEFORE, ops)!
    await action()
    expect(sent).toEqual([
      { kind: 'split', assetKey: 'b1' },
      { kind: 'move', assetKey: 'b2', toSongId: 'new1' },
      { kind: 'move', assetKey: 'b3', toSongId: 'new1' },
      { kind: 'rename', songId: 'new1', name: 'Harbour Lights' },
      { kind: 'split', assetKey: 'c1' },
      { kind: 'rename', songId: 'new2', name: 'Ember' },
      'reconcile',
    ])
    const lib = ops.library()!
    expect(songHolding(lib, 'b3')?.id).toBe('new1')
    expect(songHolding(lib, 'a2')?.id).toBe('A')
  })

  it('a merged song whose split-out version already carries its name is not renamed', async () => {
    const before = library([song('A', ['a1']), song('B', ['b1'], 'v b1')])
    const after = library([song('A', ['a1', 'b1'])])
    const { ops, sent } = recorder(after)
    await inverseOf({ kind: 'merge', songIds: ['A', 'B'] }, before, ops)!()
    expect(sent).toEqual([{ kind: 'split', assetKey: 'b1' }, 'reconcile'])
  })
})
