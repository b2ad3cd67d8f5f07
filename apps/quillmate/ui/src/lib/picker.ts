// The subfolder picker's tree: which rows show, which are ticked, what the
// summary says, and the exclude list a choice turns into. Paths are compared
// byte for byte: on a case-sensitive file system "Stems" and "stems" are two
// folders.
import type { Subfolder, WatchFolder } from '../types'
import { countNoun } from './format'

/** The prefix of an exclude entry that names a subfolder the user left out. */
export const LEFT_OUT = './'

export const leftOutOf = (excludes: readonly string[]) =>
  excludes.filter((e) => e.startsWith(LEFT_OUT)).map((e) => e.slice(LEFT_OUT.length))
export const patternsOf = (excludes: readonly string[]) => excludes.filter((e) => !e.startsWith(LEFT_OUT))

/** a/b/c -> [a, a/b]. */
export function ancestorsOf(rel: string): string[] {
  const parts = rel.split('/')
  const out: string[] = []
  for (let i = 1; i < parts.length; i++) out.push(parts.slice(0, i).join('/'))
  return out
}

export const isInside = (rel: string, folder: string) => rel.startsWith(`${folder}/`)

export interface PickerStart {
  unticked: string[]
  expanded: string[]
}

/** Where the picker starts: the folder's left-out entries unticked and opened up to. */
export function pickerStart(folder: WatchFolder | null): PickerStart {
  const unticked = folder ? leftOutOf(folder.excludes) : []
  const expanded = new Set<string>()
  for (const rel of unticked) for (const a of ancestorsOf(rel)) expanded.add(a)
  return { unticked, expanded: [...expanded] }
}

/** The name patterns sent with the listing: null for a folder not yet watched. */
export const nameExcludesFor = (folder: WatchFolder | null) => (folder ? patternsOf(folder.excludes) : null)

export interface PickerRow {
  row: Subfolder
  index: number
  name: string
  disclosure: boolean
  open: boolean
  ticked: boolean
  locked: boolean
  label: string
  count: string
}

export function rowState(tree: readonly Subfolder[], index: number, unticked: readonly string[], expanded: readonly string[]): PickerRow {
  const row = tree[index]!
  const next = tree[index + 1]
  const underUnticked = unticked.some((u) => isInside(row.rel, u))
  const ticked = !row.skippedByName && !unticked.includes(row.rel) && !underUnticked
  const label = row.skippedByName
    ? `${row.rel}, always skipped`
    : underUnticked
      ? `${row.rel}, left out with the folder above it`
      : row.rel
  return {
    row,
    index,
    name: row.rel.slice(row.rel.lastIndexOf('/') + 1),
    disclosure: next !== undefined && isInside(next.rel, row.rel) && !row.skippedByName,
    open: expanded.includes(row.rel),
    ticked,
    locked: row.skippedByName || underUnticked,
    label,
    count: row.skippedByName
      ? 'always skipped'
      : row.more
        ? `${row.audioFiles}+ audio files`
        : countNoun(row.audioFiles, 'audio file'),
  }
}

/** The rows on screen: those whose every ancestor is expanded. */
export function shownRows(tree: readonly Subfolder[], unticked: readonly string[], expanded: readonly string[]): PickerRow[] {
  const open = new Set(expanded)
  const out: PickerRow[] = []
  tree.forEach((row, i) => {
    if (ancestorsOf(row.rel).every((a) => open.has(a))) out.push(rowState(tree, i, unticked, expanded))
  })
  return out
}

/** Shows or hides a row's children; hiding also closes everything expanded inside it. */
export function toggleExpanded(expanded: readonly string[], rel: string): string[] {
  if (!expanded.includes(rel)) return [...expanded, rel]
  return expanded.filter((e) => e !== rel && !isInside(e, rel))
}

/** Unticks a row (dropping the entries it now covers) or ticks it again. */
export function toggleRow(unticked: readonly string[], rel: string): string[] {
  if (unticked.includes(rel)) return unticked.filter((u) => u !== rel)
  return [...unticked.filter((u) => !isInside(u, rel)), rel]
}

export function summary(tree: readonly Subfolder[], unticked: readonly string[]): string {
  if (tree.length === 0) return ''
  if (unticked.length > 0) {
    const files = tree.filter((r) => unticked.includes(r.rel)).reduce((n, r) => n + r.audioFiles, 0)
    return `${countNoun(unticked.length, 'subfolder')} left out · ${countNoun(files, 'audio file')}`
  }
  const files = tree.filter((r) => r.depth === 1 && !r.skippedByName).reduce((n, r) => n + r.audioFiles, 0)
  return `All ${countNoun(files, 'audio file')} in subfolders watched`
}

/** A watched folder's excludes after the picker: its patterns kept, then the left-out subfolders. */
export function excludesAfter(folder: WatchFolder, unticked: readonly string[]): string[] {
  return [...patternsOf(folder.excludes), ...unticked.map((u) => LEFT_OUT + u)]
}
