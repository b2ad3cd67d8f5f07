// The status strip's words, worked out from the status, the folders and the phone link.
import type { PeerStatus, ScanStatus, WatchFolder } from '../types'
import { baseName, countNoun, relativeTime } from './format'

export interface StripState {
  state: string
  meter: number | null
  currentName: string | null
  currentPath: string | null
  upToDate: string | null
}

/** `queued` counts only the work still waiting, so the whole is what is done plus that. */
export function progressTotal(status: ScanStatus): number {
  return status.done + status.queued
}

export function stripState(status: ScanStatus | null, folders: WatchFolder[] | null, now: number): StripState {
  const out: StripState = { state: 'Status unknown', meter: null, currentName: null, currentPath: null, upToDate: null }
  if (!status) return out
  if (status.phase === 'processing') {
    const total = progressTotal(status)
    out.state = `Processing ${status.done} of ${total}`
    out.meter = total === 0 ? 0 : Math.min(100, (status.done / total) * 100)
    if (status.current) {
      out.currentName = baseName(status.current)
      out.currentPath = status.current
    }
    return out
  }
  if (status.phase === 'scanning') {
    out.state = 'Scanning folders'
    return out
  }
  out.state = `Watching ${countNoun((folders ?? []).filter((f) => f.state === 'ok').length, 'folder')}`
  const last = lastScan(status, folders)
  const when = last ? ` Last scan ${relativeTime(last, now)}.` : ''
  // Idle with work still queued: a file the scan looks at again once it has settled.
  if (status.queued > 0) out.upToDate = `Waiting for exports to finish.${when}`
  else if (last) out.upToDate = `Up to date.${when}`
  return out
}

/**
 * The newest scan the page knows of: the core's status moves with its full
 * rescans, a folder's own time with every scan of that folder (a new one too).
 */
export function lastScan(status: ScanStatus, folders: WatchFolder[] | null): string | null {
  let newest: string | null = status.lastScanAt
  let newestMs = newest ? Date.parse(newest) : -Infinity
  for (const f of folders ?? []) {
    const ms = f.lastScanAt ? Date.parse(f.lastScanAt) : NaN
    if (ms > newestMs) {
      newest = f.lastScanAt
      newestMs = ms
    }
  }
  return newest
}

/**
 * The phone link's word for the strip, or null when it is connected, not known
 * yet, or of no concern: no phone paired and no pairing under way.
 */
export function peerWord(peer: PeerStatus | null, concerned: boolean): string | null {
  if (!concerned || !peer || peer.meeting === 'connected') return null
  return peer.meeting === 'connecting' ? 'Connecting to the meeting point' : "Phones can't connect"
}
