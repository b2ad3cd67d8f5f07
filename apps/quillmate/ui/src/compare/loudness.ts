// Loudness matching: every version turned down to the quietest one.
import { roundTo } from '../lib/format'

/** One gain in dB per version: the lowest finite loudness minus its own; 0 without one. */
export function loudnessGains(lufs: readonly (number | null | undefined)[]): number[] {
  const finite = lufs.filter((l): l is number => typeof l === 'number' && Number.isFinite(l))
  if (finite.length === 0) return lufs.map(() => 0)
  const low = Math.min(...finite)
  return lufs.map((l) => (typeof l === 'number' && Number.isFinite(l) ? low - l : 0))
}

/** "as mixed", "0.0 dB", "−5.0 dB", "+1.5 dB". */
export function trimText(gainDb: number, matching: boolean): string {
  if (!matching) return 'as mixed'
  if (Math.abs(gainDb) < 0.05) return '0.0 dB'
  return `${gainDb < 0 ? '−' : '+'}${roundTo(Math.abs(gainDb), 1).toFixed(1)} dB`
}
