import { describe, expect, it } from 'vitest'
import { buildSearchIndex, filterSongs, fold } from '../src/lib/search'
import type { Song } from '../src/types'

function song(id: string, name: string, versions: Array<{ label: string; files: string[] }>): Song {
  return {
    id, name, nameSource: 'auto', latestExportAt: null, needsCheck: false,
    versions: versions.map((v, i) => ({
      assetKey: `${id}-${i}`, label: v.label, exportedAt: null, durationS: 1, tier: 'sure', confidence: 1,
      reason: '', files: v.files, ready: true, note: null, tempo: null, lufs: null,
    })),
  }
}

const songs = [
  song('a', 'Café del Mar', [{ label: 'master', files: ['/home/sam/Bounces/cdm_master.wav'] }]),
  song('b', 'Night Drive', [{ label: 'Rough Mix', files: ['/home/sam/Résumé/Drafts/nd_v3.wav'] }]),
  song('c', 'Ñandú', [{ label: 'demo', files: ['/home/sam/Bounces/SEÑORITA take.aiff', '/home/sam/copy/zz.wav'] }]),
]
const index = buildSearchIndex(songs)
const ids = (q: string) => filterSongs(index, q).map((s) => s.id)

describe('fold', () => {
  it.each([
    ['Café', 'cafe'],
    ['CAFÉ', 'cafe'],
    ['Cafe\u0301', 'cafe'],
    ['Ñandú', 'nandu'],
    ['Straße', 'straße'],
  ])('%s', (text, expected) => {
    expect(fold(text)).toBe(expected)
  })
})

describe('filterSongs', () => {
  it.each([
    ['', ['a', 'b', 'c']],
    ['   ', ['a', 'b', 'c']],
    ['cafe', ['a']],
    [' CAFÉ ', ['a']],
    ['nandu', ['c']],
    ['rough mix', ['b']], // a version label
    ['cdm_master', ['a']], // a file name
    ['senorita', ['c']], // a file name, folded
    ['zz.wav', ['c']], // any of the version's files
    ['resume', []], // folder names are not searched
    ['bounces', []],
    ['drafts', []],
    ['nothing like it', []],
    ['mar master', []], // no match across a name and a label
    ['\u0000', ['a', 'b', 'c']],
  ])('%j', (q, expected) => {
    expect(ids(q)).toEqual(expected)
  })
})
