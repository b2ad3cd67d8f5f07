// Diacritic-folded search over songs: canonical decomposition, marks removed,
// lower case, applied to both the query and what it is matched against.
import type { Song } from '../types'

const MARKS = /\p{M}+/gu

export function fold(text: string): string {
  return text.normalize('NFD').replace(MARKS, '').toLowerCase()
}

// Most names survive from one library to the next: their folded forms are kept.
const folded = new Map<string, string>()
const FOLDED_MAX = 100_000

function foldCached(text: string): string {
  let f = folded.get(text)
  if (f === undefined) {
    if (folded.size >= FOLDED_MAX) folded.clear()
    f = fold(text)
    folded.set(text, f)
  }
  return f
}

/** The file name of a path: the text after its last "/" (folders are not searched). */
export function fileNameOf(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1)
}

// Joins a song's texts: no query holds it, so no match can span two texts.
const SEP = '\u0000'

/** Everything a song is found by, folded, in one text. */
export function searchTextOf(song: Song): string {
  const texts = [foldCached(song.name)]
  for (const v of song.versions) {
    texts.push(foldCached(v.label))
    for (const f of v.files) texts.push(foldCached(fileNameOf(f)))
  }
  return texts.join(SEP)
}

export interface SearchIndex {
  songs: Song[]
  texts: string[]
}

export function buildSearchIndex(songs: Song[]): SearchIndex {
  return { songs, texts: songs.map(searchTextOf) }
}

export function filterSongs(index: SearchIndex, search: string): Song[] {
  const q = fold(search.trim()).replaceAll(SEP, '')
  if (q === '') return index.songs
  const out: Song[] = []
  for (let i = 0; i < index.songs.length; i++) {
    if (index.texts[i]!.includes(q)) out.push(index.songs[i]!)
  }
  return out
}
