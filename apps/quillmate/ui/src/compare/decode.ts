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
  /** Frames per piece, at least. */
  frames: number
  /**
   * At most this many pieces per stream, when given: the decoders at hand.
   * Each decode call has a cost of its own, so no more calls than can run at once.
   */
  count?: number
  /** The rate the decoder delivers; pieces are only cut where no resampling happens. */
  sampleRate: number
  /** At most this many samples written in one task, when given. */
  perPut?: number
  /** An empty buffer of `length` samples with the channels and rate of `like`. */
  create(like: B, length: number): B
  /** Copies `count` samples of `part` from sample `from` on into `out` from sample `at` on. */
  put(out: B, part: B, from: number, count: number, at: number): void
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

/**
 * Decoders that each take one call at a time (a browser may decode one call at
 * a time per audio context), shared by every copy being decoded: a call waits
 * for the first decoder free, in the order the calls came.
 */
export class DecoderPool<B extends DecodedAudio> {
  private readonly free: Decoder<B>[]
  private readonly waiting: ((d: Decoder<B>) => void)[] = []

  /** How many decoders: how many calls run at once. */
  readonly size: number

  constructor(decoders: Decoder<B>[]) {
    if (decoders.length === 0) throw new Error('a decoder pool needs a decoder')
    this.free = [...decoders].reverse()
    this.size = decoders.length
  }

  /** Decodes on the next free decoder; a call still waiting when `signal` aborts is refused. */
  async decode(data: ArrayBuffer, signal?: AbortSignal): Promise<B> {
    signal?.throwIfAborted()
    const decoder = this.free.pop() ?? (await new Promise<Decoder<B>>((r) => this.waiting.push(r)))
    try {
      signal?.throwIfAborted()
      return await decoder(data)
    } finally {
      const next = this.waiting.shift()
      if (next) next(decoder)
      else this.free.push(decoder)
    }
  }
}

// Puts waiting for their turn, shared by every copy being decoded.
const turns: (() => void)[] = []
let channel: MessageChannel | null = null

// A message task, where there is one: timers nested this deep wait 4 ms each.
function nextTask(): void {
  if (typeof MessageChannel !== 'function') {
    setTimeout(nextTurn, 0)
    return
  }
  if (!channel) {
    channel = new MessageChannel()
    channel.port1.onmessage = nextTurn
  }
  channel.port2.postMessage(0)
}

function nextTurn(): void {
  turns.shift()?.()
  if (turns.length > 0) nextTask()
  else {
    channel?.port1.close()
    channel = null
  }
}

/**
 * Runs `put` in a task of its own, after the puts asked for before it. A put
 * writes memory its output has not touched yet, which costs the page a fault
 * per page; pieces come in bursts, and put back to back they would hold the page.
 */
function putInTurn(put: () => void): Promise<void> {
  return new Promise((done, fail) => {
    turns.push(() => {
      try {
        put()
        done()
      } catch (e) {
        fail(e)
      }
    })
    if (turns.length === 1) nextTask()
  })
}

/**
 * The ADTS stream decoded piece by piece. Each piece after the first starts one
 * frame early, since a frame's samples overlap the frame before; that frame's
 * output is dropped, so the joined audio is what one whole decode gives. Each
 * piece is put in place as it comes, at most `perPut` samples a task, so no one
 * task copies much of the stream; pieces that come before the first wait for it.
 * Answers null when a piece does not come out at the length its frames say.
 */
async function decodePieces<B extends DecodedAudio>(track: AacTrack, decode: Decoder<B>, pieces: Pieces<B>, per: number): Promise<B | null> {
  const spf = track.samplesPerFrame
  const n = track.frames.length
  const count = Math.ceil(n / per)
  const own = (i: number) => (Math.min(n, (i + 1) * per) - i * per) * spf
  let out: B | null = null
  let firstLength = 0
  let bad = false
  let firstDone!: () => void
  const first = new Promise<void>((r) => (firstDone = r))
  const most = pieces.perPut && pieces.perPut > 0 ? pieces.perPut : Infinity
  // The samples of `part` from `from` on, to `at` on, at most `most` a task;
  // the first of them in the task `before` runs in.
  const putAll = (part: B, from: number, length: number, at: number, before?: () => void) => {
    const puts: Promise<void>[] = []
    for (let k = 0; k === 0 || k < length; k += most) {
      const opens = k === 0
      puts.push(
        putInTurn(() => {
          if (opens) before?.()
          if (!bad) pieces.put(out!, part, from + k, Math.min(most, length - k), at + k)
        }),
      )
    }
    return Promise.all(puts)
  }
  // Piece i > 0 starts after the first piece's samples and i - 1 whole pieces.
  const place = (i: number, part: B) => {
    const keep = own(i)
    return putAll(part, part.length - keep, keep, firstLength + (i - 1) * per * spf)
  }
  // A piece that fails ends the pieces: puts still waiting for their turn are skipped.
  const piece = async (i: number) => {
    try {
      return await decode(toAdts({ ...track, frames: track.frames.slice(Math.max(0, i * per - 1), (i + 1) * per) }).buffer as ArrayBuffer)
    } catch (e) {
      bad = true
      throw e
    }
  }
  const jobs = Array.from({ length: count }, async (_, i) => {
    if (i === 0) {
      try {
        const part = await piece(0)
        if (bad) return
        // Pieces that waited for the first go to their places once its own are queued.
        await putAll(part, 0, part.length, 0, () => {
          if (bad) return
          firstLength = part.length
          out = pieces.create(part, part.length + (n - per) * spf)
          firstDone()
        })
      } finally {
        firstDone()
      }
      return
    }
    const part = await piece(i)
    if (bad) return
    if (part.sampleRate !== track.config.sampleRate || part.length < own(i) || part.length > own(i) + spf) {
      bad = true
      return
    }
    if (!out) await first
    if (bad || !out) return
    await place(i, part)
  })
  await Promise.all(jobs)
  return bad ? null : out
}

/** Frames per piece for a stream of `n` frames: at least `frames`, in at most `count` pieces. */
export function framesPerPiece(n: number, pieces: { frames: number; count?: number }): number {
  const count = pieces.count ?? 0
  return count > 0 ? Math.max(pieces.frames, Math.ceil(n / count)) : pieces.frames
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
    const per = pieces ? framesPerPiece(track.frames.length, pieces) : 0
    const cut = pieces && per > 0 && track.frames.length > 2 * per && pieces.sampleRate === track.config.sampleRate
    buffer = (cut ? await decodePieces(track, decode, pieces, per) : null) ?? (await decode(toAdts(track).buffer as ArrayBuffer))
  } catch {
    buffer = await decode(copyOf(bytes))
  }
  const expected = (track.frames.length * track.samplesPerFrame) / track.config.sampleRate
  return { buffer, headS: headSeconds(expected, buffer.duration, buffer.sampleRate) }
}
