// The tempo editor's arithmetic: BPM steps, tap tempo, the downbeat, and the
// tempo decisions a save sends.
import type { Decision, SongVersion, Tempo } from '../types'
import { roundTo } from '../lib/format'
import { bpmText } from '../lib/detail'

export const MIN_BPM = 40
export const MAX_BPM = 300
/** The editor always counts four beats to the bar. */
export const EDITOR_BEATS = 4

export const setBpm = (bpm: number) => Math.min(MAX_BPM, Math.max(MIN_BPM, roundTo(bpm, 2)))

export const BPM_STEPS: readonly { label: string; apply: (bpm: number) => number }[] = [
  { label: '÷2', apply: (b) => b / 2 },
  { label: '−1', apply: (b) => b - 1 },
  { label: '−.1', apply: (b) => b - 0.1 },
  { label: '+.1', apply: (b) => b + 0.1 },
  { label: '+1', apply: (b) => b + 1 },
  { label: '×2', apply: (b) => b * 2 },
]

const mod = (x: number, m: number) => ((x % m) + m) % m

export const beatOf = (bpm: number) => 60 / bpm
export const barOf = (bpm: number) => EDITOR_BEATS * beatOf(bpm)

/** "Bar starts here": the downbeat at the playhead, brought into the first bar. */
export const downbeatAt = (positionS: number, bpm: number) => mod(positionS, barOf(bpm))

/** "+1 beat". */
export const downbeatPlusBeat = (downbeatS: number, bpm: number) => mod(downbeatS + beatOf(bpm), barOf(bpm))

export const TAP_RESET_MS = 2000
export const TAP_KEEP = 9
export const TAP_MIN = 4

/** Tap tempo: the BPM of the last taps once there are enough of them. */
export class TapTempo {
  taps: number[] = []

  /** Records a tap at `atMs`; answers the BPM from 4 taps on, else null. */
  tap(atMs: number): number | null {
    const last = this.taps.at(-1)
    if (last !== undefined && atMs - last > TAP_RESET_MS) this.taps = []
    this.taps.push(atMs)
    if (this.taps.length > TAP_KEEP) this.taps = this.taps.slice(-TAP_KEEP)
    const n = this.taps.length
    if (n < TAP_MIN) return null
    return 60000 / ((this.taps[n - 1]! - this.taps[0]!) / (n - 1))
  }

  get label(): string {
    const n = this.taps.length
    return n >= 1 && n < TAP_MIN ? `Tap ${TAP_MIN - n} more` : 'Tap'
  }
}

const near = (a: number, b: number | null | undefined, tolerance: number) => b != null && Math.abs(a - b) < tolerance

/** Whether "Save" has anything to send. */
export function canSave(tempo: Tempo | null, bpm: number, downbeatS: number, applyAll: boolean): boolean {
  return !tempo || Math.abs(bpm - tempo.bpm) > 0.004 || Math.abs(downbeatS - tempo.downbeatS) > 0.0005 || applyAll
}

export interface TempoSave {
  decision: Extract<Decision, { kind: 'tempo' }>
  message: string
}

/**
 * The decisions a save sends, in order: the other versions first when applying
 * to all, the edited version last. A value near the detected one is sent as
 * null, so the version follows detection again.
 */
export function tempoSaves(version: SongVersion, others: readonly SongVersion[], bpm: number, downbeatS: number, applyAll: boolean): TempoSave[] {
  const n = others.length
  const rest = applyAll && n > 0 ? `, and so ${n === 1 ? 'is' : 'are'} the other ${n === 1 ? 'version' : `${n} versions`}` : ''
  const message = `${version.label} is at ${bpmText(bpm)} BPM${rest}.`
  const out: TempoSave[] = []
  if (applyAll) {
    for (const o of others) {
      const detected = o.tempo?.detected
      const ownDownbeat = o.tempo?.source === 'artist' && !near(o.tempo.downbeatS, detected?.downbeatS, 0.001) ? o.tempo.downbeatS : null
      out.push({
        decision: { kind: 'tempo', assetKey: o.assetKey, bpm: near(bpm, detected?.bpm, 0.005) ? null : bpm, downbeatS: ownDownbeat },
        message,
      })
    }
  }
  const detected = version.tempo?.detected
  out.push({
    decision: {
      kind: 'tempo',
      assetKey: version.assetKey,
      bpm: near(bpm, detected?.bpm, 0.005) ? null : bpm,
      downbeatS: near(downbeatS, detected?.downbeatS, 0.001) ? null : roundTo(downbeatS, 3),
    },
    message,
  })
  return out
}

export function tempoStatus(tempo: Tempo | null): string {
  if (!tempo) return 'Not detected yet'
  if (tempo.source === 'artist') return `Set by you${tempo.detected ? ` · detected ${bpmText(tempo.detected.bpm)}` : ''}`
  return `Detected${tempo.confidence < 0.4 ? ', not sure' : ''}`
}

export function gridLine(bpm: number, downbeatS: number): string {
  return `Bar 1 at ${roundTo(downbeatS, 3).toFixed(3)} s · a bar is ${roundTo(barOf(bpm), 2).toFixed(2)} s`
}
