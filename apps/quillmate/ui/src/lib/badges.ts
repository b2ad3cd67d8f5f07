import type { Song } from '../types'
import { isNew } from './format'

export function isMasterLabel(label: string): boolean {
  return /master|final/i.test(label)
}

/** The one badge a library row shows: the first that applies. */
export function songBadge(song: Song, now: number): 'Check' | 'New' | 'Master' | null {
  if (song.needsCheck) return 'Check'
  if (isNew(song.latestExportAt, now)) return 'New'
  if (song.versions[0] && isMasterLabel(song.versions[0].label)) return 'Master'
  return null
}
