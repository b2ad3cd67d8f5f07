// The pairing countdowns, from the local clock: the prompt gives the user two
// minutes from its arrival, the code lasts until the core's expiry time.
import type { Pairing } from '../store/types'

export const PROMPT_SECONDS = 120

export function promptRemaining(at: number, now: number): number {
  return Math.max(0, PROMPT_SECONDS - Math.round((now - at) / 1000))
}

/** Seconds left on a code; 0 for an expiry that can't be read. */
export function codeRemaining(expiresAt: string, now: number): number {
  const t = Date.parse(expiresAt)
  if (!Number.isFinite(t)) return 0
  return Math.max(0, Math.round((t - now) / 1000))
}

/** Minutes, a colon and two-digit seconds. */
export function clock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds))
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`
}

export function isStale(pairing: Pairing, now: number): boolean {
  if (pairing.ended === 'expired') return true
  return pairing.code !== null && pairing.done === null && codeRemaining(pairing.code.expiresAt, now) === 0
}

/** A code the core still holds: closing the sheet must cancel it. */
export function isLive(pairing: Pairing): boolean {
  return pairing.code !== null && pairing.done === null && pairing.ended === null
}

export interface PairingLine {
  strong: string | null
  text: string
}

/** The sheet's status line: the first state that applies; none once paired. */
export function pairingLine(pairing: Pairing, requestName: string | null, now: number): PairingLine | null {
  if (pairing.done !== null) return null
  if (pairing.error !== null) return { strong: null, text: `Couldn't make a code: ${pairing.error}` }
  if (pairing.ended === 'denied') return { strong: 'Not paired.', text: "You chose Don't allow. Make a new code to try again." }
  if (pairing.ended === 'bad_code') {
    return { strong: 'Not paired.', text: "A phone sent a code that didn't match, so this one is spent. Make a new code and scan again." }
  }
  if (isStale(pairing, now)) return { strong: 'This code expired.', text: 'Codes last 5 minutes and work once.' }
  if (requestName !== null) return { strong: null, text: `${requestName} wants to pair.` }
  if (pairing.code !== null) {
    return { strong: null, text: `Waiting for a phone · code expires in ${clock(codeRemaining(pairing.code.expiresAt, now))}` }
  }
  return null
}
