import { describe, expect, it } from 'vitest'
import { fromReference, loopIn, mapLoop, mapStrict, mapTime, nearestOffset, nextEntry, toReference, type Segment } from '../src/compare/timemap'

const seg = (refStartS: number, refEndS: number, offsetS: number): Segment => ({ refStartS, refEndS, offsetS })
const WHOLE = [seg(0, 1_000_000, 0)]

describe('time mapping', () => {
  const b = [seg(0, 10, 1.5)]

  it('a reference time lands at its offset in the version, and back', () => {
    expect(fromReference(b, 4)).toBe(5.5)
    expect(toReference(b, 5.5)).toBe(4)
    expect(mapTime(WHOLE, b, 4)).toBe(5.5)
    expect(mapTime(b, WHOLE, 5.5)).toBe(4)
  })

  it('segment ends are open, starts closed, in each version\'s own time', () => {
    expect(fromReference(b, 10)).toBeNull()
    expect(fromReference(b, 0)).toBe(1.5)
    expect(toReference(b, 1.5)).toBe(0)
    expect(toReference(b, 1.49)).toBeNull()
    expect(toReference(b, 11.5)).toBeNull()
  })

  it('the first covering segment wins where two overlap', () => {
    const overlap = [seg(0, 10, 1), seg(5, 20, 3)]
    expect(fromReference(overlap, 6)).toBe(7)
    expect(fromReference(overlap, 12)).toBe(15)
  })

  it.each([
    { t: 12, measure: 'ref' as const, want: 1 }, // inside the first
    { t: 25, measure: 'ref' as const, want: 1 }, // 5 after the first, 5 before the second: the first wins the tie
    { t: 26, measure: 'ref' as const, want: -2 },
    { t: 20.5, measure: 'own' as const, want: 1 }, // own range of the first is [11, 21)
    { t: 26.5, measure: 'own' as const, want: -2 }, // own range of the second is [28, 38): 1.5 away, the first 5.5
  ])('nearest offset at $t ($measure)', ({ t, measure, want }) => {
    expect(nearestOffset([seg(10, 20, 1), seg(30, 40, -2)], t, measure)).toBe(want)
  })

  it('nearest offset of no segments is 0', () => {
    expect(nearestOffset([], 3, 'ref')).toBe(0)
  })

  it('mapping never fails: a gap on either side extrapolates by the nearest offset', () => {
    const a = [seg(0, 10, 0), seg(20, 30, 2)] // A has no material at own 10..22
    const x = [seg(0, 100, -1)]
    expect(mapStrict(a, x, 15)).toBeNull()
    expect(mapTime(a, x, 15)).toBe(14) // 15 - 0 (nearest of A in own time) - 1
    expect(mapTime(a, x, 21)).toBe(18) // nearer the second: r = 19
    // B has nothing at reference 50: its last segment's offset carries on.
    expect(mapTime(WHOLE, [seg(0, 40, 0.5)], 50)).toBe(50.5)
  })
})

describe('next entry point', () => {
  it('a version that starts later than the clock enters at its first aligned moment', () => {
    // X's own time 0 is reference time 3.
    expect(nextEntry(WHOLE, [seg(0, 100, -3)], 1, 60)).toEqual({ from: 3, to: 0 })
    // Already inside: the entry is right here.
    expect(nextEntry(WHOLE, [seg(0, 100, -3)], 5, 60)).toEqual({ from: 5, to: 2 })
  })

  it('a gap in the version is skipped to its next segment', () => {
    const x = [seg(0, 10, 0), seg(20, 40, 5)]
    expect(nextEntry(WHOLE, x, 12, 100)).toEqual({ from: 20, to: 25 })
  })

  it('the clock\'s own gaps are honoured and its segments taken in own-time order', () => {
    // C's own 0..10 is ref 0..10, own 15..25 is ref 10..20; listed out of order.
    const c = [seg(10, 20, 5), seg(0, 10, 0)]
    const x = [seg(12, 50, 0)]
    expect(nextEntry(c, x, 2, 100)).toEqual({ from: 17, to: 12 })
  })

  it('nothing past the end of the version\'s material', () => {
    expect(nextEntry(WHOLE, [seg(0, 100, 0)], 70, 60)).toBeNull()
    expect(nextEntry(WHOLE, [seg(0, 10, 0)], 10, 60)).toBeNull()
    expect(nextEntry([seg(0, 10, 0)], [seg(0, 100, 0)], 10, 60)).toBeNull()
  })
})

describe('a loop in another version', () => {
  const SR = 44100
  const loop = { s: 1, e: 2 }
  // B holds 0.5 s that the clock lacks at the reference's 1.5 s.
  const split = [seg(0, 1.5, 0.25), seg(1.5, 10, 0.75)]

  it('starts where the clock loop\'s start maps, rounded to the rate, and keeps its length', () => {
    expect(mapLoop(WHOLE, [seg(0, 10, 1.5)], loop, SR)).toEqual({ s: 2.5, e: 3.5 })
    const m = mapLoop(WHOLE, [seg(0, 10, 0.1234567)], loop, SR)
    expect(m.s * SR).toBe(Math.round(1.1234567 * SR))
    expect(m.e - m.s).toBeCloseTo(1, 12)
    // Its start in the second stretch of B, where the clock's 1 s lands.
    expect(mapLoop(WHOLE, split, { s: 2, e: 3 }, SR)).toEqual({ s: 2.75, e: 3.75 })
  })

  it.each([
    { name: 'one stretch of B', x: [seg(0, 10, 1.5)], headS: 0, dur: 12, want: { s: 2.5, e: 3.5 } },
    { name: 'a split inside the loop: B\'s stretch is not the clock\'s', x: split, headS: 0, dur: 10.75, want: null },
    { name: 'a split right at the loop end is still one stretch', x: [seg(0, 2, 0.25), seg(2, 10, 0.75)], headS: 0, dur: 10.75, want: { s: 1.25, e: 2.25 } },
    { name: 'a drift under a millisecond is one stretch', x: [seg(0, 1.5, 0.25), seg(1.5, 10, 0.2509)], headS: 0, dur: 11, want: { s: 1.25, e: 2.25 } },
    { name: 'starting before B\'s decoded audio', x: [seg(0, 10, 0)], headS: 1.5, dur: 10, want: null },
    { name: 'ending past B\'s end', x: [seg(0, 10, 0)], headS: 0, dur: 1.9, want: null },
  ])('$name', ({ x, headS, dur, want }) => {
    expect(loopIn(WHOLE, x, loop, SR, headS, dur)).toEqual(want)
  })
})
