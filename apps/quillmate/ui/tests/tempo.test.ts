import { describe, expect, it } from 'vitest'
import { BPM_STEPS, canSave, downbeatAt, downbeatPlusBeat, gridLine, setBpm, TapTempo, tempoSaves, tempoStatus } from '../src/compare/tempo'
import type { SongVersion, Tempo } from '../src/types'

const version = (assetKey: string, tempo: Tempo | null, label = assetKey): SongVersion => ({
  assetKey, label, exportedAt: null, durationS: 200, tier: 'sure', confidence: 1, reason: '', files: [], ready: true, note: null, tempo, lufs: null,
})
const detected = (bpm: number, downbeatS: number): Tempo => ({ bpm, downbeatS, beatsPerBar: 4, source: 'auto', confidence: 0.9, detected: { bpm, downbeatS } })
const yours = (bpm: number, downbeatS: number, det: { bpm: number; downbeatS: number } | null): Tempo => ({ bpm, downbeatS, beatsPerBar: 4, source: 'artist', confidence: 0.9, detected: det })

describe('tap tempo', () => {
  it('four taps 500 ms apart set 120 BPM; a tap 2.5 s later starts a new series', () => {
    const tap = new TapTempo()
    expect(tap.label).toBe('Tap')
    expect(tap.tap(1000)).toBeNull()
    expect(tap.label).toBe('Tap 3 more')
    expect(tap.tap(1500)).toBeNull()
    expect(tap.tap(2000)).toBeNull()
    expect(tap.label).toBe('Tap 1 more')
    expect(tap.tap(2500)).toBe(120)
    expect(tap.label).toBe('Tap')
    expect(tap.tap(5000)).toBeNull()
    expect(tap.taps).toEqual([5000])
    expect(tap.label).toBe('Tap 3 more')
  })

  it('only the last 9 taps count; exactly 2000 ms still continues the series', () => {
    const tap = new TapTempo()
    // Eight slow taps, then faster ones push them out.
    let t = 0
    for (let i = 0; i < 8; i++) tap.tap((t += 1000))
    let bpm: number | null = null
    for (let i = 0; i < 9; i++) bpm = tap.tap((t += 500))
    expect(tap.taps).toHaveLength(9)
    expect(bpm).toBe(120)
    expect(tap.tap(t + 2000)).not.toBeNull()
  })
})

describe('tempo editor arithmetic', () => {
  it('BPM is rounded to 0.01 and kept within 40 to 300; the keys step, halve and double', () => {
    expect(setBpm(123.456)).toBe(123.46)
    expect(setBpm(12)).toBe(40)
    expect(setBpm(999)).toBe(300)
    const after = Object.fromEntries(BPM_STEPS.map((s) => [s.label, setBpm(s.apply(100))]))
    expect(after).toEqual({ '÷2': 50, '−1': 99, '−.1': 99.9, '+.1': 100.1, '+1': 101, '×2': 200 })
    expect(setBpm(BPM_STEPS[0]!.apply(60))).toBe(40)
  })

  it('the downbeat stays inside the first bar', () => {
    expect(downbeatAt(5.3, 120)).toBeCloseTo(1.3, 9) // bar of 2 s
    expect(downbeatAt(-0.5, 120)).toBeCloseTo(1.5, 9)
    expect(downbeatPlusBeat(1.8, 120)).toBeCloseTo(0.3, 9)
  })

  it('save is offered only when something would change', () => {
    const t = detected(120, 0.5)
    expect(canSave(null, 120, 0, false)).toBe(true)
    expect(canSave(t, 120.003, 0.5004, false)).toBe(false)
    expect(canSave(t, 120.01, 0.5, false)).toBe(true)
    expect(canSave(t, 120, 0.501, false)).toBe(true)
    expect(canSave(t, 120, 0.5, true)).toBe(true)
  })

  it('status and grid lines', () => {
    expect(tempoStatus(null)).toBe('Not detected yet')
    expect(tempoStatus({ ...detected(120, 0), confidence: 0.3 })).toBe('Detected, not sure')
    expect(tempoStatus(detected(120, 0))).toBe('Detected')
    expect(tempoStatus(yours(121, 0, { bpm: 119.5, downbeatS: 0 }))).toBe('Set by you · detected 119.5')
    expect(tempoStatus(yours(121, 0, null))).toBe('Set by you')
    expect(gridLine(120, 0.0125)).toBe('Bar 1 at 0.013 s · a bar is 2.00 s')
  })
})

describe('saving a tempo', () => {
  it('values within 0.005 BPM and 0.001 s of the detection go back to following it', () => {
    const v = version('a', detected(120, 0.5), 'Mix 2')
    expect(tempoSaves(v, [], 120.004, 0.5009, false)).toEqual([
      { decision: { kind: 'tempo', assetKey: 'a', bpm: null, downbeatS: null }, message: 'Mix 2 is at 120 BPM.' },
    ])
    expect(tempoSaves(v, [], 121.5, 0.12345, false)[0]!.decision).toEqual({ kind: 'tempo', assetKey: 'a', bpm: 121.5, downbeatS: 0.123 })
  })

  it('with nothing detected every value is sent', () => {
    expect(tempoSaves(version('a', null), [], 120, 0, false)[0]!.decision).toEqual({ kind: 'tempo', assetKey: 'a', bpm: 120, downbeatS: 0 })
  })

  it('applying to all sends the others first, each keeping a downbeat of its own', () => {
    const v = version('a', detected(100, 0.2), 'Master')
    const others = [
      version('b', yours(98, 0.75, { bpm: 128, downbeatS: 0.1 })), // its own downbeat stays
      version('c', yours(98, 0.1004, { bpm: 128, downbeatS: 0.1 })), // own downbeat is the detected one: null
      version('d', detected(128.003, 0.3)), // BPM near its detection: null
    ]
    const saves = tempoSaves(v, others, 128, 0.2, true)
    expect(saves.map((s) => s.decision)).toEqual([
      { kind: 'tempo', assetKey: 'b', bpm: null, downbeatS: 0.75 },
      { kind: 'tempo', assetKey: 'c', bpm: null, downbeatS: null },
      { kind: 'tempo', assetKey: 'd', bpm: null, downbeatS: null },
      { kind: 'tempo', assetKey: 'a', bpm: 128, downbeatS: null },
    ])
    expect(new Set(saves.map((s) => s.message))).toEqual(new Set(['Master is at 128 BPM, and so are the other 3 versions.']))
    expect(tempoSaves(v, others.slice(0, 1), 128, 0.2, true)[0]!.message).toBe('Master is at 128 BPM, and so is the other version.')
  })
})
