// Matching a chosen folder against the watched ones, so a folder chosen again
// opens its subfolders instead of being added twice. Linux paths are compared
// byte for byte; only a trailing "/" is dropped (a backslash is part of a name).
import type { WatchFolder } from '../types'

export interface SubfolderSheet {
  kind: 'subfolders'
  path: string
  /** The watched folder's id, or null for a folder not yet watched. */
  folderId: string | null
  queue: string[]
  [more: string]: unknown
}

export function samePathForm(path: string): string {
  const trimmed = path.replace(/\/+$/, '')
  return trimmed === '' && path.startsWith('/') ? '/' : trimmed
}

export function chooserSheet(path: string, queue: readonly string[], folders: readonly WatchFolder[] | null): SubfolderSheet {
  const want = samePathForm(path)
  const watched = (folders ?? []).find((f) => samePathForm(f.path) === want)
  return watched
    ? { kind: 'subfolders', path: watched.path, folderId: watched.id, queue: [...queue] }
    : { kind: 'subfolders', path, folderId: null, queue: [...queue] }
}

/** The name a folder is called by in messages: the text after its last "/". */
export function folderName(path: string): string {
  const p = samePathForm(path)
  const at = p.lastIndexOf('/')
  return at < 0 || p === '/' ? p : p.slice(at + 1)
}
