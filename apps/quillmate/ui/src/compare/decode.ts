// Decoding one listening copy: its AAC frames as ADTS, falling back to the
// fetched bytes, with the audio put back at its true place in the version's time.
import { toAdts } from './adts'
import { looksLikeMp4, parseMp4, type AacTrack } from './mp4'

/** The part of an AudioBuffer the engine reads. */
export interface DecodedAudio {
  duration: number
  sampleRate: number
  length: number
}

export type Decoder<B extends DecodedAudio> = (data: ArrayBuffer) => Promise<B>

/**
 * Decoding a long stream in pieces at once: one decode call runs on one
 * thread, so a whole stream takes its full length in decoding time.
 */
export interface Pieces<B extends DecodedAudio> {
  /** Frames per piece. */
  frames: number
  /** The rate the decoder delivers; pieces are only cut where no resampling happens. */
  sampleRate: number
  /** How many pieces may be decoding at once. */
  parallel: number
  /** One buffer of the last `keep[i]` samples of each part, in order. */
  join(parts: B[], keep: number[]): B
}

export const MAX_HEAD_S = 0.1

/** About 10 s of 44.1 kHz audio per piece. */
export const PIECE_FRAMES = 441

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

async function inOrder<T>(jobs: (() => Promise<T>)[], parallel: number): Promise<T[]> {
  const out: T[] = new Array(jobs.length)
  let next = 0
  const worker = async () => {
    while (next < jobs.length) {
      const i = next++
      out[i] = await jobs[i]!()
    }
  }
  await Promise.all(Array.from({ length: Math.max(1, Math.min(parallel, jobs.length)) }, worker))
  return out
}

/**
 * The ADTS stream decoded piece by piece. Each piece after the first starts one
 * frame early, since a frame's samples overlap the frame before; that frame's
 * output is dropped, so the joined audio is what one whole decode gives.
 * Answers null when a piece does not come out at the length its frames say.
 */
async function decodePieces<B extends DecodedAudio>(track: AacTrack, decode: Decoder<B>, pieces: Pieces<B>): Promise<B | null> {
  const per = pieces.frames
  const spf = track.samplesPerFrame
  const n = track.frames.length
  const jobs: (() => Promise<B>)[] = []
  for (let at = 0; at < n; at += per) {
    const frames = track.frames.slice(Math.max(0, at - 1), at + per)
    jobs.push(() => decode(toAdts({ ...track, frames }).buffer as ArrayBuffer))
  }
  const parts = await inOrder(jobs, pieces.parallel)
  const keep = parts.map((p, i) => {
    if (i === 0) return p.length
    const own = (Math.min(n, (i + 1) * per) - i * per) * spf
    return p.sampleRate === track.config.sampleRate && p.length >= own && p.length <= own + spf ? own : -1
  })
  return keep.includes(-1) ? null : pieces.join(parts, keep)
}

export async function decodeCopy<B extends DecodedAudio>(
  bytes: Uint8Array,
  decode: Decoder<B>,
  pieces?: Pieces<B>,
): Promise<{ buffer: B; headS: number }> {
  if (!looksLikeMp4(bytes)) return { buffer: await decode(copyOf(bytes)), headS: 0 }
  const track = parseMp4(bytes)
  let buffer: B
  try {
    const cut = pieces && pieces.frames > 0 && track.frames.length > 2 * pieces.frames && pieces.sampleRate === track.config.sampleRate
    buffer = (cut ? await decodePieces(track, decode, pieces) : null) ?? (await decode(toAdts(track).buffer as ArrayBuffer))
  } catch {
    buffer = await decode(copyOf(bytes))
  }
  const expected = (track.frames.length * track.samplesPerFrame) / track.config.sampleRate
  return { buffer, headS: headSeconds(expected, buffer.duration, buffer.sampleRate) }
}
