// Decoding one listening copy: its AAC frames as ADTS, falling back to the
// fetched bytes, with the audio put back at its true place in the version's time.
import { checkAdts, toAdts } from './adts'
import { looksLikeMp4, Mp4Stream, parseMp4, type AacConfig, type AacTrack } from './mp4'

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

// Work waiting for its turn, shared by every copy being decoded.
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
 * Runs `work` in a task of its own, after the work asked for before it, and
 * gives its result. Pieces come in bursts: a copy's first bytes start a dozen
 * at once, each rewrapped and handed to a decoder, and decoded pieces come
 * together; a put writes memory its output has not touched yet, which costs the
 * page a fault per page. Back to back, either would hold the page.
 */
function inTurn<T>(work: () => T): Promise<Awaited<T>> {
  return new Promise((done, fail) => {
    turns.push(() => {
      try {
        done(work() as Awaited<T>)
      } catch (e) {
        fail(e)
      }
    })
    if (turns.length === 1) nextTask()
  })
}

/**
 * The ADTS stream decoded piece by piece, each piece as soon as its frames are
 * in, started in a task of its own. Each piece after the first starts one
 * frame early, since a frame's samples overlap the frame before; that frame's
 * output is dropped, so the joined audio is what one whole decode gives. Each
 * piece is put in place as it comes, at most `perPut` samples a task, so no
 * one task copies much of the stream; pieces that come before the first, or
 * before the stream's length is known, wait for both.
 */
class PieceJoin<B extends DecodedAudio> {
  /** Pieces started. */
  started = 0
  private bad = false
  private out: B | null = null
  private firstLength = 0
  private frames = 0
  private readonly jobs: Promise<void>[] = []
  private ended!: () => void
  private readonly known = new Promise<void>((r) => (this.ended = r))
  private firstDone!: () => void
  private readonly first = new Promise<void>((r) => (this.firstDone = r))
  private readonly most: number

  constructor(
    private readonly config: AacConfig,
    private readonly spf: number,
    private readonly decode: Decoder<B>,
    private readonly pieces: Pieces<B>,
    readonly per: number,
  ) {
    this.most = pieces.perPut && pieces.perPut > 0 ? pieces.perPut : Infinity
  }

  /** Starts every piece whose frames are all among `frames`; at the `end`, the last ones too. */
  cut(frames: Uint8Array[], end: boolean): void {
    const per = this.per
    if (end) this.frames = frames.length
    for (;;) {
      const from = this.started * per
      const to = Math.min(frames.length, from + per)
      if (from >= frames.length || (!end && to - from < per)) break
      const i = this.started++
      const own = frames.slice(Math.max(0, from - 1), to)
      // A piece still waiting for its turn when the pieces end is not decoded.
      const job = inTurn(() => (this.bad ? undefined : this.run(i, own, to - from)))
      // Pieces of a copy whose load then fails are never joined.
      job.catch(() => {})
      this.jobs.push(job)
    }
    if (end) this.ended()
  }

  /** No piece is put any more. */
  drop(): void {
    this.bad = true
    this.ended()
  }

  /** The joined audio, after the `end`; null when a piece did not come out at the length its frames say. */
  async joined(): Promise<B | null> {
    await Promise.all(this.jobs)
    return this.bad ? null : this.out
  }

  // The samples of `part` from `from` on, to `at` on, at most `most` a task;
  // the first of them in the task `before` runs in.
  private putAll(part: B, from: number, length: number, at: number, before?: () => void): Promise<unknown> {
    const puts: Promise<void>[] = []
    for (let k = 0; k === 0 || k < length; k += this.most) {
      const opens = k === 0
      puts.push(
        inTurn(() => {
          if (opens) before?.()
          if (!this.bad) this.pieces.put(this.out!, part, from + k, Math.min(this.most, length - k), at + k)
        }),
      )
    }
    return Promise.all(puts)
  }

  // A piece that fails ends the pieces: puts still waiting for their turn are skipped.
  private async piece(frames: Uint8Array[]): Promise<B> {
    try {
      return await this.decode(toAdts({ config: this.config, frames, samplesPerFrame: this.spf }).buffer as ArrayBuffer)
    } catch (e) {
      this.bad = true
      throw e
    }
  }

  private async run(i: number, frames: Uint8Array[], ownFrames: number): Promise<void> {
    if (i === 0) {
      try {
        const part = await this.piece(frames)
        await this.known
        if (this.bad) return
        // Pieces that waited for the first go to their places once its own are queued.
        await this.putAll(part, 0, part.length, 0, () => {
          if (this.bad) return
          this.firstLength = part.length
          this.out = this.pieces.create(part, part.length + (this.frames - this.per) * this.spf)
          this.firstDone()
        })
      } finally {
        this.firstDone()
      }
      return
    }
    const part = await this.piece(frames)
    if (this.bad) return
    const own = ownFrames * this.spf
    if (part.sampleRate !== this.config.sampleRate || part.length < own || part.length > own + this.spf) {
      this.bad = true
      return
    }
    if (!this.out) await this.first
    if (this.bad || !this.out) return
    // Piece i > 0 starts after the first piece's samples and i - 1 whole pieces.
    await this.putAll(part, part.length - own, own, this.firstLength + (i - 1) * this.per * this.spf)
  }
}

/** Frames per piece for a stream of `n` frames: at least `frames`, in at most `count` pieces. */
export function framesPerPiece(n: number, pieces: { frames: number; count?: number }): number {
  const count = pieces.count ?? 0
  return count > 0 ? Math.max(pieces.frames, Math.ceil(n / count)) : pieces.frames
}

const headOf = (track: AacTrack, buffer: DecodedAudio) =>
  headSeconds((track.frames.length * track.samplesPerFrame) / track.config.sampleRate, buffer.duration, buffer.sampleRate)

// The parsed stream decoded, in `join`'s pieces when given, else whole; a
// piece at the wrong length makes it one whole decode, and any decode that
// fails falls back to the fetched bytes.
async function decodeTrack<B extends DecodedAudio>(bytes: Uint8Array, track: AacTrack, decode: Decoder<B>, join: PieceJoin<B> | null) {
  let buffer: B
  try {
    if (join) join.cut(track.frames, true)
    buffer = (join ? await join.joined() : null) ?? (await decode(toAdts(track).buffer as ArrayBuffer))
  } catch {
    buffer = await decode(copyOf(bytes))
  }
  return { buffer, headS: headOf(track, buffer) }
}

export async function decodeCopy<B extends DecodedAudio>(
  bytes: Uint8Array,
  decode: Decoder<B>,
  pieces?: Pieces<B>,
): Promise<{ buffer: B; headS: number }> {
  if (!looksLikeMp4(bytes)) return { buffer: await decode(copyOf(bytes)), headS: 0 }
  const track = parseMp4(bytes)
  const per = pieces ? framesPerPiece(track.frames.length, pieces) : 0
  const cut = pieces && per > 0 && track.frames.length > 2 * per && pieces.sampleRate === track.config.sampleRate
  return decodeTrack(bytes, track, decode, cut ? new PieceJoin(track.config, track.samplesPerFrame, decode, pieces, per) : null)
}

/** Frames in before the copy's length in frames is estimated from its announced length. */
const ESTIMATE_FRAMES = 32

/**
 * A copy decoded while it arrives: each piece starts once its frames are in,
 * its size from the copy's announced length, since where the pieces are cut
 * does not change the joined audio. Once the whole copy is in it is parsed
 * again; unless its frames are the ones read as they came, it is decoded as
 * `decodeCopy` decodes fetched bytes, and so are copies not read as they come
 * (no announced length, not an MP4, too short for pieces).
 */
export class CopyDecode<B extends DecodedAudio> {
  private readonly stream = new Mp4Stream()
  private join: PieceJoin<B> | null = null
  private off: boolean

  constructor(
    private readonly decode: Decoder<B>,
    private readonly pieces?: Pieces<B>,
  ) {
    this.off = !pieces
  }

  /** The copy's first bytes, at least as many as the call before, and the whole copy's size (0 when unknown). */
  arrived(bytes: Uint8Array, total: number): void {
    if (this.off || bytes.length < 8) return
    if (!looksLikeMp4(bytes) || !(total > 0)) return this.stop()
    const stream = this.stream
    stream.push(bytes)
    if (!this.join) {
      const config = stream.config
      const came = stream.frames.length
      if (!config || came < ESTIMATE_FRAMES) return
      const pieces = this.pieces!
      try {
        checkAdts(config)
      } catch {
        return this.stop()
      }
      if (pieces.sampleRate !== config.sampleRate) return this.stop()
      // The frames still to come, at the bytes a frame has taken so far, boxes between them included.
      const estimate = came + Math.max(0, total - stream.end) / ((stream.end - stream.places[0]!) / came)
      const per = framesPerPiece(Math.round(estimate), pieces)
      // A copy that looks too short for pieces is looked at again as more comes.
      if (!(per > 0 && estimate > 2 * per)) return
      this.join = new PieceJoin(config, stream.samplesPerFrame, this.decode, pieces, per)
    }
    this.join.cut(stream.frames, false)
  }

  /** The whole copy decoded; `bytes` are all of it. */
  async finish(bytes: Uint8Array): Promise<{ buffer: B; headS: number }> {
    const join = this.join
    if (join && join.started > 0) {
      let track: AacTrack | null = null
      try {
        track = parseMp4(bytes)
      } catch {
        // Decoded below as fetched bytes are, with the parser's own error.
      }
      if (track && this.readAsCame(track, bytes.byteOffset)) return decodeTrack(bytes, track, this.decode, join)
    }
    this.stop()
    return decodeCopy(bytes, this.decode, this.pieces)
  }

  /** Ends reading as the copy comes; pieces already started are not joined. */
  stop(): void {
    this.off = true
    this.join?.drop()
    this.join = null
  }

  // Whether the frames read as they came are the first of the whole copy's, at the same places.
  private readAsCame(track: AacTrack, base: number): boolean {
    const { frames: came, places } = this.stream
    if (track.samplesPerFrame !== this.stream.samplesPerFrame || came.length > track.frames.length) return false
    const a = this.stream.config!
    const b = track.config
    if (a.objectType !== b.objectType || a.frequencyIndex !== b.frequencyIndex || a.sampleRate !== b.sampleRate || a.channels !== b.channels) return false
    return came.every((f, i) => places[i] === track.frames[i]!.byteOffset - base && f.length === track.frames[i]!.length)
  }
}
