// Decoding one listening copy: its AAC frames as ADTS, falling back to the
// fetched bytes, with the audio put back at its true place in the version's time.
import { toAdts } from './adts'
import { looksLikeMp4, parseMp4 } from './mp4'

/** The part of an AudioBuffer the engine reads. */
export interface DecodedAudio {
  duration: number
  sampleRate: number
}

export type Decoder<B extends DecodedAudio> = (data: ArrayBuffer) => Promise<B>

export const MAX_HEAD_S = 0.1

/**
 * Seconds of the version's own time before the decoded audio's first sample:
 * what the decoder dropped (encoder priming), capped, rounded to whole samples.
 */
export function headSeconds(expectedS: number, decodedS: number, sampleRate: number): number {
  if (!Number.isFinite(expectedS) || !(sampleRate > 0)) return 0
  const gap = Math.min(Math.max(0, expectedS - decodedS), MAX_HEAD_S)
  return gap < 0.001 ? 0 : Math.round(gap * sampleRate) / sampleRate
}

// decodeAudioData detaches what it is given: every call gets its own copy.
const copyOf = (bytes: Uint8Array): ArrayBuffer => bytes.slice().buffer as ArrayBuffer

export async function decodeCopy<B extends DecodedAudio>(bytes: Uint8Array, decode: Decoder<B>): Promise<{ buffer: B; headS: number }> {
  if (!looksLikeMp4(bytes)) return { buffer: await decode(copyOf(bytes)), headS: 0 }
  const track = parseMp4(bytes)
  let buffer: B
  try {
    buffer = await decode(toAdts(track).buffer as ArrayBuffer)
  } catch {
    buffer = await decode(copyOf(bytes))
  }
  const expected = (track.frames.length * track.samplesPerFrame) / track.config.sampleRate
  return { buffer, headS: headSeconds(expected, buffer.duration, buffer.sampleRate) }
}
