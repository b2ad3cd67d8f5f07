import { describe, expect, it } from 'vitest'
import { barIndex, barLabel, barRange, clamp, gridOf, loopText, stepTarget } from '../src/compare/bars'
import { loudnessGains, trimText } from '../src/compare/loudness'

const g = { bpm: 120, downbeatS: 0.5, beatsPerBar: 4 }

describe('bar grid', () => {
  it('stepping looks 0.05 s ahead, so a position just before a bar line counts as the next bar', () => {
    expect(stepTarget(g, 2.45, 1, 300)).toBe(4.5)
    expect(stepTarget(g, 2.44, 1, 300)).toBe(2.5)
    expect(stepTarget(g, 2.45, -1, 300)).toBe(0.5)
    expect(stepTarget(g, 0.2, -1, 300)).toBe(0) // the pickup's bar starts before 0
    expect(stepTarget(g, 298, 8, 300)).toBe(300)
  })

  it('the one-bar loop at 2.45 s spans 0.5 s to 2.5 s; n is rounded and at least 1', () => {
    expect(barRange(g, 2.45, 1, 300)).toEqual({ startS: 0.5, endS: 2.5 })
    expect(barRange(g, 2.45, 0, 300)).toEqual({ startS: 0.5, endS: 2.5 })
    expect(barRange(g, 2.45, 3.6, 300)).toEqual({ startS: 0.5, endS: 8.5 })
    expect(barRange(g, 299, 4, 300)).toEqual({ startS: 298.5, endS: 300 })
  })

  it.each([
    ['a 60 ms pickup', 0.06, 0, 1, { startS: 0.06, endS: 2.06 }, 'Looping bar 1'],
    ['inside a longer pickup', 0.5, 0.1, 2, { startS: 0.5, endS: 4.5 }, 'Looping bars 1–2'],
    ['a first downbeat before the file starts', -0.5, 0, 1, { startS: 1.5, endS: 3.5 }, 'Looping bar 2'],
    ['a file shorter than its first whole bar', 0.5, 0.1, 1, { startS: 0, endS: 0.4 }, null],
  ])('a loop from %s: from the first whole bar on', (_n, downbeatS, p, n, range, text) => {
    const grid = { bpm: 120, downbeatS, beatsPerBar: 4 }
    const durationS = range.endS < 1 ? 0.4 : 300
    expect(barRange(grid, p, n, durationS)).toEqual(range)
    if (text) expect(loopText(grid, range)).toBe(text)
  })

  it('a bar line hit by rounding error still starts its bar', () => {
    const odd = { bpm: 97.3, downbeatS: 0.1, beatsPerBar: 4 }
    const start = odd.downbeatS + 7 * (240 / 97.3)
    expect(barIndex(odd, start)).toBe(7)
  })

  // A loop mapped from another version, or rounded to a sample, lies a
  // millisecond or so beside this version's own bar lines.
  const late = { bpm: 120, downbeatS: 2.076, beatsPerBar: 4 }
  const sample = (t: number) => Math.round(t * 44100) / 44100
  it.each([
    // shown rounded: 2.075 s against 2.076 s
    ['1.5 ms before the downbeat', { startS: 2.0745, endS: 4.0745 }, 'Looping bar 1'],
    ['1 ms after it', { startS: 2.077, endS: 4.077 }, 'Looping bar 1'],
    ['on samples just before bar 5', { startS: sample(2.075 + 8), endS: sample(2.075 + 16) }, 'Looping bars 5–8'],
    ['4 bars from 1 ms after bar 3', { startS: 6.077, endS: 14.077 }, 'Looping bars 3–6'],
  ])('a loop %s reads its bars', (_n, loop, text) => {
    expect(loopText(late, loop)).toBe(text)
  })

  it('labels and loop texts', () => {
    expect(barLabel(g, 0.3)).toBe('Pickup')
    expect(barLabel(g, 0.5)).toBe('Bar 1')
    expect(barLabel(g, 4.6)).toBe('Bar 3')
    expect(loopText(g, { startS: 0.5, endS: 2.5 })).toBe('Looping bar 1')
    expect(loopText(g, { startS: 4.5, endS: 12.5 })).toBe('Looping bars 3–6')
  })

  it('clamp gives the low bound when the range is empty', () => {
    expect(clamp(5, 0, -1)).toBe(0)
    expect(clamp(-1, 0, 10)).toBe(0)
    expect(clamp(11, 0, 10)).toBe(10)
  })

  it('no grid without a usable tempo', () => {
    expect(gridOf(null)).toBeNull()
    expect(gridOf({ bpm: 0, downbeatS: 0, beatsPerBar: 4, source: 'auto', confidence: 1, detected: null })).toBeNull()
    expect(gridOf({ bpm: 90, downbeatS: 0.2, beatsPerBar: 3, source: 'auto', confidence: 1, detected: null })).toEqual({ bpm: 90, downbeatS: 0.2, beatsPerBar: 3 })
  })
})

describe('loudness matching', () => {
  it.each([
    { lufs: [-14, -9, null], gains: [0, -5, 0] },
    { lufs: [null, null], gains: [0, 0] },
    { lufs: [-8.5, NaN, -10.25], gains: [-1.75, 0, 0] },
    { lufs: [-11], gains: [0] },
  ])('$lufs → $gains', ({ lufs, gains }) => {
    expect(loudnessGains(lufs)).toEqual(gains)
  })

  it.each([
    [-5, true, '−5.0 dB'],
    [1.25, true, '+1.3 dB'],
    [0.04, true, '0.0 dB'],
    [-0.05, true, '−0.1 dB'],
    [-5, false, 'as mixed'],
  ])('trim %s (matching %s) reads %s', (gain, on, text) => {
    expect(trimText(gain, on)).toBe(text)
  })
})
