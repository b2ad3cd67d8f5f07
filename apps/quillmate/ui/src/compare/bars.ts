// The bar grid of a version's tempo: which bar a time lies in, where bars
// start, and the targets of stepping and looping by bars.
import type { Tempo } from '../types'

export interface Grid {
  bpm: number
  downbeatS: number
  beatsPerBar: number
}

export function gridOf(tempo: Tempo | null | undefined): Grid | null {
  if (!tempo || !(tempo.bpm > 0) || !(tempo.beatsPerBar > 0)) return null
  return { bpm: tempo.bpm, downbeatS: tempo.downbeatS, beatsPerBar: tempo.beatsPerBar }
}

export const barLength = (g: Grid) => (60 / g.bpm) * g.beatsPerBar

/** The bar a time lies in; -1 and below is the pickup before the first downbeat. */
export const barIndex = (g: Grid, t: number) => Math.floor((t - g.downbeatS) / barLength(g) + 1e-9)

export const barStart = (g: Grid, i: number) => g.downbeatS + i * barLength(g)

export const clamp = (x: number, low: number, high: number) => Math.min(Math.max(x, low), Math.max(low, high))

/**
 * How far off a bar line a position may lie and still count as on it: a loop
 * mapped into another version, or rounded to a sample, lands a millisecond or
 * so beside that version's own downbeat.
 */
export const BAR_SLACK_S = 0.05

/** Where stepping k bars from p lands; a position just before a bar line counts as that bar. */
export function stepTarget(g: Grid, p: number, k: number, durationS: number): number {
  return clamp(barStart(g, barIndex(g, p + BAR_SLACK_S) + k), 0, durationS)
}

export interface Range {
  startS: number
  endS: number
}

/**
 * The n whole bars from the one p lies in. A pickup, or a bar the file's start
 * cuts, is not a whole bar: from there the loop starts at the first whole bar.
 */
export function barRange(g: Grid, p: number, n: number, durationS: number): Range {
  const firstWhole = Math.max(0, Math.ceil(-g.downbeatS / barLength(g) - 1e-9))
  let i = Math.max(barIndex(g, p), firstWhole)
  if (barStart(g, i) >= durationS) i = barIndex(g, p)
  return {
    startS: clamp(barStart(g, i), 0, durationS),
    endS: clamp(barStart(g, i + Math.max(1, Math.round(n))), 0, durationS),
  }
}

export function loopText(g: Grid, loop: Range): string {
  const first = barIndex(g, loop.startS + BAR_SLACK_S) + 1
  const last = barIndex(g, loop.endS - BAR_SLACK_S) + 1
  return first === last ? `Looping bar ${first}` : `Looping bars ${first}–${last}`
}

export function barLabel(g: Grid, t: number): string {
  const i = barIndex(g, t)
  return i < 0 ? 'Pickup' : `Bar ${i + 1}`
}

export const barsText = (n: number) => `${n} ${n === 1 ? 'bar' : 'bars'}`
