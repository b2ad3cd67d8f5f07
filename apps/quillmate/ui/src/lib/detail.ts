// What the song detail shows of its versions: the export-time ruler, where a
// file lives, and its tempo.
import type { SongVersion, WatchFolder } from '../types'
import { baseName, countNoun, dirPart, roundTo } from './format'
import { isMasterLabel } from './badges'

const DAY_MS = 86_400_000

export interface RulerTick {
  assetKey: string
  label: string
  at: number
  /** Percent from the left. */
  left: number
  master: boolean
  toCheck: boolean
}

export interface Ruler {
  ticks: RulerTick[]
  first: number
  last: number
  span: string
}

/** The span between the first and the last export, in the unit that reads best. */
export function spanText(ms: number): string {
  const days = ms / DAY_MS
  if (days < 1) return 'same day'
  if (days < 60) return countNoun(Math.round(days), 'day')
  const months = days / 30.4
  if (months < 24) return countNoun(Math.round(months), 'month')
  return countNoun(Math.round(days / 365), 'year')
}

/** The ruler of a song's export times; null unless more than one version has one. */
export function exportRuler(versions: readonly SongVersion[]): Ruler | null {
  if (versions.length < 2) return null
  const dated = versions
    .map((v) => ({ v, at: v.exportedAt ? Date.parse(v.exportedAt) : NaN }))
    .filter((d) => Number.isFinite(d.at))
  if (dated.length < 2) return null
  const first = Math.min(...dated.map((d) => d.at))
  const last = Math.max(...dated.map((d) => d.at))
  const ticks = dated.map(({ v, at }) => ({
    assetKey: v.assetKey,
    label: v.label,
    at,
    left: last === first ? 50 : 3 + (94 * (at - first)) / (last - first),
    master: isMasterLabel(v.label),
    toCheck: v.tier === 'probably',
  }))
  return { ticks, first, last, span: spanText(last - first) }
}

/** 120, 120.5, 120.25: whole numbers bare, else two decimals with one trailing zero dropped. */
export function bpmText(bpm: number): string {
  const r = roundTo(bpm, 2)
  if (Number.isInteger(r)) return String(r)
  const text = r.toFixed(2)
  return text.endsWith('0') ? text.slice(0, -1) : text
}

export interface Where {
  folder: string
  file: string
  title: string
  others: string | null
}

/** Where a version's first file lives: under its watched folder's name when it is in one. */
export function whereOf(files: readonly string[], folders: readonly WatchFolder[] | null): Where {
  const path = files[0] ?? ''
  const file = baseName(path)
  const dir = path.slice(0, path.length - file.length)
  let folder = dirPart(path)
  const home = (folders ?? []).find((f) => path.startsWith(`${f.path.replace(/\/+$/, '')}/`))
  if (home) {
    const root = home.path.replace(/\/+$/, '')
    folder = `${baseName(root) || root}${dir.slice(root.length)}`
  }
  return {
    folder,
    file,
    title: files.join('\n'),
    others: files.length > 1 ? `Same file also in ${countNoun(files.length - 1, 'other place')}` : null,
  }
}
