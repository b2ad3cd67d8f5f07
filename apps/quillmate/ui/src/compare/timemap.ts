// Positions between versions of one song, through the alignment segments that
// map the reference's time onto each version's own time.

/** On [refStartS, refEndS) of the reference, reference time r is the version's own time r + offsetS. */
export interface Segment {
  refStartS: number
  refEndS: number
  offsetS: number
}

/** The reference time of own time v, or null where no segment covers it. */
export function toReference(segments: readonly Segment[], v: number): number | null {
  for (const s of segments) {
    if (s.refStartS + s.offsetS <= v && v < s.refEndS + s.offsetS) return v - s.offsetS
  }
  return null
}

/** The own time of reference time r, or null where no segment covers it. */
export function fromReference(segments: readonly Segment[], r: number): number | null {
  for (const s of segments) {
    if (s.refStartS <= r && r < s.refEndS) return r + s.offsetS
  }
  return null
}

/**
 * The offset of the segment closest to t (0 inside it), measured in own time or
 * in reference time; the first wins a tie, and no segments give 0.
 */
export function nearestOffset(segments: readonly Segment[], t: number, measure: 'own' | 'ref'): number {
  let best = 0
  let bestDist = Infinity
  for (const s of segments) {
    const shift = measure === 'own' ? s.offsetS : 0
    const lo = s.refStartS + shift
    const hi = s.refEndS + shift
    const dist = t < lo ? lo - t : t >= hi ? t - hi : 0
    if (dist < bestDist) {
      bestDist = dist
      best = s.offsetS
    }
  }
  return best
}

/** Version A's time t in version B; extrapolates across gaps, so it never fails. */
export function mapTime(a: readonly Segment[], b: readonly Segment[], t: number): number {
  const r = toReference(a, t) ?? t - nearestOffset(a, t, 'own')
  return fromReference(b, r) ?? r + nearestOffset(b, r, 'ref')
}

/** The strict map from A to B: null where either side has no material. */
export function mapStrict(a: readonly Segment[], b: readonly Segment[], t: number): number | null {
  const r = toReference(a, t)
  return r === null ? null : fromReference(b, r)
}

export interface EntryPoint {
  /** Clock version's own time at which the other version's material begins. */
  from: number
  /** The other version's own time there. */
  to: number
}

/**
 * Where another version X next has material, seen from the clock version C at
 * its own time p; null when it has none after p.
 */
export function nextEntry(c: readonly Segment[], x: readonly Segment[], p: number, xDurationS: number): EntryPoint | null {
  const ordered = [...c].sort((s, t) => s.refStartS + s.offsetS - (t.refStartS + t.offsetS))
  for (const cs of ordered) {
    if (cs.refEndS + cs.offsetS <= p) continue
    const l = Math.max(p, cs.refStartS + cs.offsetS) - cs.offsetS
    let best: EntryPoint | null = null
    for (const xs of x) {
      const h = Math.max(l, xs.refStartS, -xs.offsetS)
      const q = Math.min(cs.refEndS, xs.refEndS, xDurationS - xs.offsetS)
      if (h < q && (best === null || h + cs.offsetS < best.from)) best = { from: h + cs.offsetS, to: h + xs.offsetS }
    }
    if (best) return best
  }
  return null
}

/** A loop [s, e) in a version's own time. */
export interface Loop {
  s: number
  e: number
}

/** Clock version C's loop in version X: its start mapped and rounded to the rate, its length kept. */
export function mapLoop(c: readonly Segment[], x: readonly Segment[], loop: Loop, rate: number): Loop {
  const s = Math.round(mapTime(c, x, loop.s) * rate) / rate
  return { s, e: s + (loop.e - loop.s) }
}

/**
 * The loop X's own source plays while C keeps the clock: the mapped loop, or
 * null where it starts before X's decoded audio (headS), ends past X's end, or
 * C's loop end lands elsewhere in X than the mapped end (the stretch of X is
 * not the one C loops).
 */
export function loopIn(
  c: readonly Segment[],
  x: readonly Segment[],
  loop: Loop,
  rate: number,
  headS: number,
  durationS: number,
): Loop | null {
  const m = mapLoop(c, x, loop, rate)
  if (m.s < headS || m.e > durationS) return null
  const end = mapTime(c, x, loop.e - 0.001) + 0.001
  return Math.abs(end - m.e) > 0.001 ? null : m
}
