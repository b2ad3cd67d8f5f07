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
  if (status.phase === 'scanning') out.state = 'Scanning folders'
  else out.state = `Watching ${countNoun((folders ?? []).filter((f) => f.state === 'ok').length, 'folder')}`
  if (status.lastScanAt) out.upToDate = `Up to date. Last scan ${relativeTime(status.lastScanAt, now)}.`
  return out
}

/**
 * The phone link's word for the strip, or null when it is connected, not known
 * yet, or of no concern: no phone paired and no pairing under way.
 */
export function peerWord(peer: PeerStatus | null, concerned: boolean): string | null {
  if (!concerned || !peer || peer.meeting === 'connected') return null
  return peer.meeting === 'connecting' ? 'Connecting to the meeting point' : "Phones can't connect"
}
