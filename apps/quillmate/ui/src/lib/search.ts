// Diacritic-folded search over songs: canonical decomposition, marks removed,
// lower case, applied to both the query and what it is matched against.
import type { Song } from '../types'

const MARKS = /\p{M}+/gu

export function fold(text: string): string {
  return text.normalize('NFD').replace(MARKS, '').toLowerCase()
}

/** The file name of a path: the text after its last "/" (folders are not searched). */
export function fileNameOf(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1)
}

/** Everything a song is found by, folded once per library. */
export function searchTextsOf(song: Song): string[] {
  const texts = [fold(song.name)]
  for (const v of song.versions) {
    texts.push(fold(v.label))
    for (const f of v.files) texts.push(fold(fileNameOf(f)))
  }
  return texts
}

export interface SearchIndex {
  songs: Song[]
  texts: string[][]
}

export function buildSearchIndex(songs: Song[]): SearchIndex {
  return { songs, texts: songs.map(searchTextsOf) }
}

export function filterSongs(index: SearchIndex, search: string): Song[] {
  const q = fold(search.trim())
  if (q === '') return index.songs
  const out: Song[] = []
  for (let i = 0; i < index.songs.length; i++) {
    if (index.texts[i]!.some((t) => t.includes(q))) out.push(index.songs[i]!)
  }
  return out
}
