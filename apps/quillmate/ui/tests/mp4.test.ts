// Listening copies made by the real FFmpeg with the core's own encoder command
// line, read back by the box walk; FFmpeg's own ADTS output is the oracle.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { boxes, looksLikeMp4, Mp4Stream, parseEsds, parseMp4 } from '../src/compare/mp4'
import { adtsHeader, toAdts } from '../src/compare/adts'
import { CopyDecode, decodeCopy, framesPerPiece, headSeconds } from '../src/compare/decode'

const FFMPEG = process.env.QUILLMATE_FFMPEG || 'ffmpeg'
// The listening copy's encoder arguments, as the core runs them.
const ENCODE = ['-vn', '-map_metadata', '-1', '-ar', '44100', '-ac', '2', '-c:a', 'aac', '-b:a', '256k', '-movflags', 'empty_moov+default_base_moof', '-frag_duration', '2000000', '-f', 'mp4']

let dir: string
let copy: Uint8Array
let reference: Uint8Array

// FFmpeg runs for real: a crowded machine gets room.
beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), 'quillmate-mp4-'))
  const m4a = join(dir, 'copy.m4a')
  execFileSync(FFMPEG, ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=5', ...ENCODE, m4a], { timeout: 120_000 })
  execFileSync(FFMPEG, ['-nostdin', '-v', 'error', '-y', '-i', m4a, '-c', 'copy', '-f', 'adts', join(dir, 'ref.aac')], { timeout: 120_000 })
  copy = new Uint8Array(readFileSync(m4a))
  reference = new Uint8Array(readFileSync(join(dir, 'ref.aac')))
}, 300_000)

afterAll(() => rmSync(dir, { recursive: true, force: true }))

const u32 = (n: number) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]
const concat = (...parts: ArrayLike<number>[]) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0))
  let at = 0
  for (const p of parts) {
    out.set(p, at)
    at += p.length
  }
  return out
}
const top = (bytes: Uint8Array) => boxes(bytes, 0, bytes.length)
const boxOf = (bytes: Uint8Array, type: string) => top(bytes).find((b) => b.type === type)!
const fourcc = (s: string) => [...s].map((c) => c.charCodeAt(0))

describe('a fragmented listening copy', () => {
  it('is walked box by box: ftyp, moov, then fragments', () => {
    const types = top(copy).map((b) => b.type)
    expect(types.slice(0, 2)).toEqual(['ftyp', 'moov'])
    expect(types.filter((t) => t === 'moof').length).toBeGreaterThanOrEqual(3)
    expect(top(copy).at(-1)!.end).toBe(copy.length)
  })

  it('gives AAC LC at 44.1 kHz stereo, 1024 samples a frame, the frames FFmpeg itself rewraps', () => {
    const track = parseMp4(copy)
    expect(track.config).toEqual({ objectType: 2, frequencyIndex: 4, sampleRate: 44100, channels: 2 })
    expect(track.samplesPerFrame).toBe(1024)
    // Five seconds plus the encoder's priming, in whole frames.
    expect(track.frames.length).toBeGreaterThanOrEqual(Math.ceil((5 * 44100) / 1024))
    expect(track.frames.length).toBeLessThanOrEqual(Math.ceil((5 * 44100 + 2048) / 1024) + 1)
    expect(Buffer.from(toAdts(track)).equals(Buffer.from(reference))).toBe(true)
  })

  it('reads a box with a 64-bit size like its 32-bit form', () => {
    const moov = boxOf(copy, 'moov')
    const size = moov.end - moov.start
    const wide = concat(copy.subarray(0, moov.start), u32(1), fourcc('moov'), u32(0), u32(size + 8), copy.subarray(moov.body, moov.end), copy.subarray(moov.end))
    expect(top(wide).map((b) => b.type)).toEqual(top(copy).map((b) => b.type))
    expect(Buffer.from(toAdts(parseMp4(wide))).equals(Buffer.from(reference))).toBe(true)
  })

  it('a size of 0 runs to the end of the file', () => {
    const last = top(copy).at(-1)!
    const open = copy.slice()
    open.set(u32(0), last.start)
    expect(top(open).at(-1)).toEqual(last)
    // A moov that runs to the end swallows every fragment.
    const moov = boxOf(copy, 'moov')
    const swallowing = copy.slice()
    swallowing.set(u32(0), moov.start)
    expect(top(swallowing).map((b) => b.type)).toEqual(['ftyp', 'moov'])
    expect(() => parseMp4(swallowing)).toThrow('mp4: no fragments')
  })

  it.each([
    {
      name: 'a cut inside the last fragment\'s samples',
      bytes: () => copy.subarray(0, boxOf(copy, 'mfra').start - 100),
      error: 'mp4: truncated fragment',
    },
    {
      name: 'fragments without the moov',
      bytes: () => copy.subarray(boxOf(copy, 'moof').start),
      error: 'mp4: no moov',
    },
    {
      name: 'the moov without fragments',
      bytes: () => copy.subarray(0, boxOf(copy, 'moov').end),
      error: 'mp4: no fragments',
    },
    {
      name: 'no esds under mp4a',
      bytes: () => {
        const b = copy.slice()
        const at = Buffer.from(b).indexOf('esds')
        b.set(fourcc('xsds'), at)
        return b
      },
      error: 'mp4: no AAC track (mp4a/esds)',
    },
    {
      name: 'a box size below 8 ends the walk before the moov',
      bytes: () => {
        const b = copy.slice()
        b.set(u32(4), boxOf(copy, 'moov').start)
        return b
      },
      error: 'mp4: no moov',
    },
  ])('$name: $error', ({ bytes, error }) => {
    expect(() => parseMp4(bytes())).toThrow(error)
  })

  it('a cut inside a fragment header drops that fragment only', () => {
    const moofs = top(copy).filter((b) => b.type === 'moof')
    const cut = copy.subarray(0, moofs[1]!.start + 40)
    const whole = parseMp4(copy)
    expect(parseMp4(cut).frames.length).toBeLessThan(whole.frames.length)
    expect(parseMp4(cut).frames[0]).toEqual(whole.frames[0])
  })

  it.each([1, 997, 65536])('read as it arrives in %i-byte chunks, it gives the frames of the whole copy, each once its bytes are in', (chunk) => {
    const whole = parseMp4(copy)
    const stream = new Mp4Stream()
    let early = 0
    let ahead = 0
    for (let done = 0; done < copy.length; ) {
      done = Math.min(copy.length, done + chunk)
      stream.push(copy.subarray(0, done))
      if (stream.end > done) ahead++
      if (done <= copy.length / 2) early = stream.frames.length
    }
    expect(ahead).toBe(0)
    expect(early).toBeGreaterThan(0)
    expect(stream.config).toEqual(whole.config)
    expect(stream.samplesPerFrame).toBe(1024)
    expect(stream.frames).toEqual(whole.frames)
    expect(stream.places).toEqual(whole.frames.map((f) => f.byteOffset))
  })

  it.each([
    { name: 'fragments before the moov', bytes: () => concat(copy.subarray(boxOf(copy, 'moof').start), copy.subarray(0, boxOf(copy, 'moof').start)) },
    { name: 'a moov that runs to the end', bytes: () => { const b = copy.slice(); b.set(u32(0), boxOf(copy, 'moov').start); return b } },
  ])('$name: nothing is read as it comes', ({ bytes }) => {
    const stream = new Mp4Stream()
    stream.push(bytes())
    expect(stream.frames).toEqual([])
  })
})

describe('esds', () => {
  /** An esds body: version and flags, ES descriptor with the given flags and fields, decoder config, the ASC. */
  function esds(flags: number, extra: number[], asc: number[], longLengths = false) {
    const desc = (tag: number, body: number[]) => [tag, ...(longLengths ? [0x80, 0x80, 0x80] : []), body.length, ...body]
    const dsi = desc(5, asc)
    const dc = desc(4, [0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ...dsi])
    const es = desc(3, [0, 1, flags, ...extra, ...dc, 0x06, 0x01, 0x02])
    return new Uint8Array([0, 0, 0, 0, ...es])
  }
  const parse = (b: Uint8Array) => parseEsds(b, 0, b.length)
  const LC_44_STEREO = [0x12, 0x10]

  it.each([
    { name: 'no optional fields', flags: 0, extra: [] },
    { name: 'depends-on id', flags: 0x80, extra: [0, 7] },
    { name: 'URL', flags: 0x40, extra: [3, 0x61, 0x62, 0x63] },
    { name: 'OCR id', flags: 0x20, extra: [0, 9] },
    { name: 'all three', flags: 0xe0, extra: [0, 7, 2, 0x61, 0x62, 0, 9] },
  ])('ES descriptor flags: $name', ({ flags, extra }) => {
    for (const long of [false, true]) {
      expect(parse(esds(flags, extra, LC_44_STEREO, long))).toEqual({ objectType: 2, frequencyIndex: 4, sampleRate: 44100, channels: 2 })
    }
  })

  it.each([
    // 11111 001010 0011 0001: escaped object type 42, 48 kHz, mono.
    { asc: [0xf9, 0x46, 0x20], want: { objectType: 42, frequencyIndex: 3, sampleRate: 48000, channels: 1 } },
    // 00010 1111 <24 bits 22050> 0110: an explicit rate, 6 channels.
    { asc: [0x17, 0x80, 0x2b, 0x11, 0x30], want: { objectType: 2, frequencyIndex: 15, sampleRate: 22050, channels: 6 } },
    // HE-AAC, index 13 has no rate.
    { asc: [0x2e, 0x88], want: { objectType: 5, frequencyIndex: 13, sampleRate: 0, channels: 1 } },
  ])('AudioSpecificConfig $asc', ({ asc, want }) => {
    expect(parse(esds(0, [], asc))).toEqual(want)
  })

  it.each([
    { name: 'not an ES descriptor', bytes: [0, 0, 0, 0, 4, 2, 0, 0], error: 'esds: no ES descriptor' },
    { name: 'no decoder config', bytes: [0, 0, 0, 0, 3, 5, 0, 1, 0, 6, 0], error: 'esds: no decoder config' },
    { name: 'no decoder-specific info', bytes: [0, 0, 0, 0, 3, 18, 0, 1, 0, 4, 13, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], error: 'esds: no AudioSpecificConfig' },
  ])('$name', ({ bytes, error }) => {
    expect(() => parse(new Uint8Array(bytes))).toThrow(error)
  })
})

describe('ADTS', () => {
  const lc = { objectType: 2, frequencyIndex: 4, sampleRate: 44100, channels: 2 }

  it('header bytes of a 371-byte LC stereo 44.1 kHz frame', () => {
    expect([...adtsHeader(lc, 371)]).toEqual([0xff, 0xf1, 0x50, 0x80, 0x2f, 0x5f, 0xfc])
  })

  it('header bytes carry long lengths and the high channel bit', () => {
    // Main profile, 48 kHz, 7 channels (bit 2 goes to byte 2), 5000-byte frame.
    expect([...adtsHeader({ objectType: 1, frequencyIndex: 3, sampleRate: 48000, channels: 7 }, 5000)]).toEqual([0xff, 0xf1, 0x0d, 0xc2, 0x71, 0xff, 0xfc])
  })

  it.each([
    { config: { ...lc, objectType: 5 }, error: 'mp4: AAC object type 5 has no ADTS form' },
    { config: { ...lc, objectType: 42 }, error: 'mp4: AAC object type 42 has no ADTS form' },
    { config: { ...lc, frequencyIndex: 15 }, error: 'mp4: AAC config has no ADTS form' },
    { config: { ...lc, channels: 0 }, error: 'mp4: AAC config has no ADTS form' },
    { config: { ...lc, channels: 8 }, error: 'mp4: AAC config has no ADTS form' },
  ])('$error', ({ config, error }) => {
    expect(() => toAdts({ config, frames: [new Uint8Array(4)], samplesPerFrame: 1024 })).toThrow(error)
  })
})

describe('decoding a copy', () => {
  it.each([
    { name: '2048 samples short', expected: 10, decoded: 10 - 2048 / 44100, rate: 44100, head: 2048 / 44100 },
    { name: 'capped at 0.1 s', expected: 10, decoded: 9.5, rate: 44100, head: 4410 / 44100 },
    { name: 'under a millisecond is nothing', expected: 10, decoded: 10 - 0.0009, rate: 44100, head: 0 },
    { name: 'a longer decode is nothing', expected: 10, decoded: 10.2, rate: 44100, head: 0 },
    { name: 'rounded to the decoded rate', expected: 1, decoded: 1 - 0.0100001, rate: 48000, head: 480 / 48000 },
  ])('headS: $name', ({ expected, decoded, rate, head }) => {
    expect(headSeconds(expected, decoded, rate)).toBeCloseTo(head, 12)
  })

  /** A stand-in decoder that records what it was given. */
  function decoder(fail: (bytes: Uint8Array) => boolean, duration = 5) {
    const seen: Uint8Array[] = []
    const decode = async (data: ArrayBuffer) => {
      const bytes = new Uint8Array(data)
      seen.push(bytes)
      if (fail(bytes)) throw new Error('EncodingError')
      return { duration, sampleRate: 44100, length: Math.round(duration * 44100) }
    }
    return { seen, decode }
  }
  const isAdts = (b: Uint8Array) => b[0] === 0xff && b[1] === 0xf1

  it('an MP4 is decoded as its ADTS stream, the head put back from the frame count', async () => {
    const track = parseMp4(copy)
    const expected = (track.frames.length * 1024) / 44100
    const { seen, decode } = decoder(() => false, expected - 2048 / 44100)
    const out = await decodeCopy(copy, decode)
    expect(seen.map(isAdts)).toEqual([true])
    expect(Buffer.from(seen[0]!).equals(Buffer.from(reference))).toBe(true)
    expect(out.headS).toBeCloseTo(2048 / 44100, 12)
  })

  it('falls back to the fetched bytes when the ADTS stream does not decode', async () => {
    const { seen, decode } = decoder(isAdts)
    await decodeCopy(copy, decode)
    expect(seen.map(isAdts)).toEqual([true, false])
    expect(Buffer.from(seen[1]!).equals(Buffer.from(copy))).toBe(true)
  })

  it('an HE-AAC track cannot be rewrapped: the fetched bytes are decoded', async () => {
    const he = copy.slice()
    const at = Buffer.from(he).indexOf(Buffer.from([0x05, 0x80, 0x80, 0x80, 0x05, 0x12, 0x10]))
    expect(at).toBeGreaterThan(0)
    he.set([0x2a, 0x10], at + 5) // object type 5, same rate and channels
    const { seen, decode } = decoder(() => false)
    await decodeCopy(he, decode)
    expect(seen.map(isAdts)).toEqual([false])
  })

  it.each([
    { name: 'a WAV', bytes: new Uint8Array([...fourcc('RIFF'), 0, 0, 0, 0, ...fourcc('WAVE')]) },
    { name: 'fewer than 8 bytes', bytes: new Uint8Array(fourcc('ftyp')) },
  ])('$name is decoded as it is, with no head', async ({ bytes }) => {
    expect(looksLikeMp4(bytes)).toBe(false)
    const { seen, decode } = decoder(() => false)
    expect((await decodeCopy(bytes, decode)).headS).toBe(0)
    expect(seen).toHaveLength(1)
  })

  it('a broken MP4 fails with the parser\'s text', async () => {
    const { decode } = decoder(() => false)
    await expect(decodeCopy(copy.subarray(0, boxOf(copy, 'moov').end), decode)).rejects.toThrow('mp4: no fragments')
  })
})

describe('decoding in pieces', () => {
  /** The frame sizes of an ADTS stream, from its headers. */
  const adtsFrames = (b: Uint8Array) => {
    const sizes: number[] = []
    for (let at = 0; at + 7 <= b.length && b[at] === 0xff; ) {
      const len = ((b[at + 3]! & 3) << 11) | (b[at + 4]! << 3) | (b[at + 5]! >> 5)
      if (len < 7) break
      sizes.push(len - 7)
      at += len
    }
    return sizes
  }
  interface Part { duration: number; sampleRate: number; length: number; frames: number }

  /** A decoder that drops `drop(call)` samples from the start of each stream it is given. */
  function decoder(drop: (call: number) => number, fail = (_call: number) => false) {
    const given: Uint8Array[] = []
    const decode = async (data: ArrayBuffer): Promise<Part> => {
      const bytes = new Uint8Array(data)
      const call = given.push(bytes) - 1
      if (fail(call)) throw new Error('EncodingError')
      const frames = adtsFrames(bytes).length
      const length = frames * 1024 - drop(call)
      return { duration: length / 44100, sampleRate: 44100, length, frames }
    }
    return { given, decode }
  }
  // Puts then take turns by timers, whose order against the test's own timer
  // is fixed; a message port's turns and a timer's are not ordered in Node.
  beforeAll(() => vi.stubGlobal('MessageChannel', undefined))
  afterAll(() => vi.unstubAllGlobals())
  /** What was put where: [samples kept, at], in the order they were put. */
  const puts: [number, number][] = []
  /** Each put's first sample in its piece. */
  const froms: number[] = []
  /** Counts the calls to `note` made in the same task as the call before them. */
  class SameTask {
    together = 0
    private inTask = false
    note() {
      if (this.inTask) this.together++
      this.inTask = true
      setTimeout(() => (this.inTask = false), 0)
    }
  }
  // Puts that ran in the same task as the put before them.
  const putTasks = new SameTask()
  const pieces = (frames: number, sampleRate = 44100, perPut?: number) => ({
    frames,
    sampleRate,
    perPut,
    create: (_like: Part, length: number): Part => ({ duration: length / 44100, sampleRate: 44100, length, frames: -1 }),
    put(_out: Part, _part: Part, from: number, count: number, at: number) {
      puts.push([count, at])
      froms.push(from)
      putTasks.note()
    },
  })
  it.each([
    { name: 'a decoder that keeps the priming', drop: 0 },
    { name: 'a decoder that drops the priming', drop: 1024 },
  ])('each piece starts a frame early and loses it again: $name', async ({ drop }) => {
    const n = parseMp4(copy).frames.length
    puts.length = 0
    const { given, decode } = decoder(() => drop)
    const out = await decodeCopy(copy, decode, pieces(50))
    const sizes = given.map(adtsFrames)
    expect(sizes.map((s) => s.length)).toEqual([50, 51, 51, 51, n - 200 + 1])
    // Without their lead frames the pieces are the whole stream, in order.
    expect(sizes.flatMap((s, i) => (i === 0 ? s : s.slice(1)))).toEqual(adtsFrames(reference))
    const first = 50 * 1024 - drop
    expect(puts).toEqual([[first, 0], [50 * 1024, first], [50 * 1024, first + 50 * 1024], [50 * 1024, first + 100 * 1024], [(n - 200) * 1024, first + 150 * 1024]])
    // The same length, and so the same head, as one whole decode.
    expect(out.buffer.length).toBe(n * 1024 - drop)
    expect(out.headS).toBeCloseTo(drop / 44100, 12)
  })

  it('pieces that come before the first wait for it, then go to their places', async () => {
    puts.length = 0
    const { decode } = decoder(() => 1024)
    let releaseFirst!: () => void
    const firstHeld = new Promise<void>((r) => { releaseFirst = r })
    let calls = 0
    const out = decodeCopy(copy, async (data) => {
      const call = calls++
      if (call === 0) await firstHeld
      return decode(data)
    }, pieces(50))
    await new Promise((r) => setTimeout(r, 0))
    expect(puts).toEqual([])
    putTasks.together = 0
    releaseFirst()
    await out
    const first = 49 * 1024
    expect(puts.map(([, at]) => at)).toEqual([0, first, first + 50 * 1024, first + 100 * 1024, first + 150 * 1024])
    // The pieces came at once; each was put in a task of its own.
    expect(putTasks.together).toBe(0)
  })

  it('pieces cut at once go to their decoders each in a task of its own', async () => {
    const { given, decode } = decoder(() => 0)
    const calls = new SameTask()
    const out = await decodeCopy(copy, async (data) => {
      calls.note()
      return decode(data)
    }, pieces(50))
    expect(given).toHaveLength(5)
    expect(calls.together).toBe(0)
    expect(out.buffer.length).toBe(parseMp4(copy).frames.length * 1024)
  })

  it('pieces still waiting for their turn when the copy stops are never decoded', async () => {
    const { given, decode } = decoder(() => 0)
    const copyDecode = new CopyDecode(decode, pieces(50))
    copyDecode.arrived(copy, copy.length)
    copyDecode.stop()
    await new Promise((r) => setTimeout(r, 20))
    expect(given).toHaveLength(0)
  })

  it('a piece longer than one put goes in several, each in a task of its own, covering it exactly', async () => {
    const n = parseMp4(copy).frames.length
    puts.length = froms.length = 0
    putTasks.together = 0
    const { decode } = decoder(() => 0)
    const out = await decodeCopy(copy, decode, pieces(50, 44100, 20_000))
    // Every sample of the output written once, in order, each put within its piece.
    let next = 0
    for (const [count, at] of puts) {
      expect(at).toBe(next)
      expect(count).toBeGreaterThan(0)
      expect(count).toBeLessThanOrEqual(20_000)
      next += count
    }
    expect(next).toBe(out.buffer.length)
    expect(out.buffer.length).toBe(n * 1024)
    // The first piece's 50 frames in three puts; a later one's from past its lead frame.
    expect(froms.slice(0, 4)).toEqual([0, 20_000, 40_000, 1024])
    expect(putTasks.together).toBe(0)
  })

  it('a piece that comes out short makes it one whole decode', async () => {
    const { given, decode } = decoder((call) => (call === 2 ? 2048 : 0))
    const out = await decodeCopy(copy, decode, pieces(50))
    expect(Buffer.from(given.at(-1)!).equals(Buffer.from(reference))).toBe(true)
    expect(out.buffer.frames).toBe(parseMp4(copy).frames.length)
  })

  it('a piece that fails to decode falls back to the fetched bytes', async () => {
    const { given, decode } = decoder(() => 0, (call) => call === 1)
    await decodeCopy(copy, decode, pieces(50)).catch(() => {})
    expect(Buffer.from(given.at(-1)!).equals(Buffer.from(copy))).toBe(true)
  })

  it('frames per piece: at least the minimum, in at most the count', () => {
    const cases: [number, { frames: number; count?: number }, number][] = [
      [12920, { frames: 441 }, 441],
      [12920, { frames: 441, count: 16 }, 808],
      [12920, { frames: 441, count: 8 }, 1615],
      [4000, { frames: 441, count: 16 }, 441],
      [12920, { frames: 441, count: 0 }, 441],
    ]
    for (const [n, pieces, per] of cases) expect(framesPerPiece(n, pieces), `${n} ${JSON.stringify(pieces)}`).toBe(per)
  })

  it('a count of pieces makes the pieces longer, and the joined audio stays the whole stream', async () => {
    const n = parseMp4(copy).frames.length
    puts.length = 0
    const { given, decode } = decoder(() => 1024)
    const out = await decodeCopy(copy, decode, { ...pieces(10), count: 3 })
    const per = Math.ceil(n / 3)
    const sizes = given.map(adtsFrames)
    expect(sizes.map((s) => s.length)).toEqual([per, per + 1, n - 2 * per + 1])
    expect(sizes.flatMap((s, i) => (i === 0 ? s : s.slice(1)))).toEqual(adtsFrames(reference))
    expect(puts.map(([, at]) => at)).toEqual([0, per * 1024 - 1024, 2 * per * 1024 - 1024])
    expect(out.buffer.length).toBe(n * 1024 - 1024)
  })

  it('a count of two pieces or fewer decodes whole', async () => {
    const { given, decode } = decoder(() => 0)
    await decodeCopy(copy, decode, { ...pieces(10), count: 2 })
    expect(given).toHaveLength(1)
    expect(Buffer.from(given[0]!).equals(Buffer.from(reference))).toBe(true)
  })

  it.each([
    { name: 'two pieces or fewer', frames: 200, rate: 44100 },
    { name: 'a decoder at another rate', frames: 50, rate: 48000 },
  ])('$name: decoded whole', async ({ frames, rate }) => {
    const { given, decode } = decoder(() => 0)
    await decodeCopy(copy, decode, pieces(frames, rate))
    expect(given).toHaveLength(1)
    expect(Buffer.from(given[0]!).equals(Buffer.from(reference))).toBe(true)
  })

  /** Feeds `bytes` to `copy` in chunks, letting decodes run in between; answers the decode calls made before the end. */
  async function arrive(copyDecode: CopyDecode<Part>, bytes: Uint8Array, chunk: number, total: number, given: Uint8Array[]) {
    for (let done = 0; done < bytes.length; ) {
      done = Math.min(bytes.length, done + chunk)
      copyDecode.arrived(bytes.subarray(0, done), total)
      await new Promise((r) => setTimeout(r, 0))
    }
    return given.length
  }

  it('a copy arriving in small chunks is decoded in the same pieces, started before it is all in, and put in the same places', async () => {
    puts.length = 0
    const whole = decoder(() => 1024)
    const out = await decodeCopy(copy, whole.decode, pieces(50))
    const wholePuts = [...puts]
    puts.length = 0
    const streamed = decoder(() => 1024)
    const copyDecode = new CopyDecode(streamed.decode, pieces(50))
    const before = await arrive(copyDecode, copy, 4096, copy.length, streamed.given)
    const got = await copyDecode.finish(copy)
    expect(before).toBe(4)
    expect(streamed.given.map((g) => Buffer.from(g).toString('hex'))).toEqual(whole.given.map((g) => Buffer.from(g).toString('hex')))
    expect(puts).toEqual(wholePuts)
    expect(got.buffer.length).toBe(out.buffer.length)
    expect(got.headS).toBe(out.headS)
  })

  it.each([
    { name: 'an announced length far too small', total: () => 20_000 },
    { name: 'an announced length far too large', total: () => 10 * copy.length },
  ])('pieces sized from $name still join into the whole stream', async ({ total }) => {
    const n = parseMp4(copy).frames.length
    puts.length = 0
    const { decode } = decoder(() => 1024)
    const copyDecode = new CopyDecode(decode, { ...pieces(10), count: 4 })
    await arrive(copyDecode, copy, 1500, total(), [])
    const out = await copyDecode.finish(copy)
    let next = 0
    for (const [count, at] of puts) {
      expect(at).toBe(next)
      next += count
    }
    expect(next).toBe(n * 1024 - 1024)
    expect(out.buffer.length).toBe(n * 1024 - 1024)
  })

  it.each([
    { name: 'no announced length', total: 0, bytes: () => copy },
    { name: 'too short for pieces', total: -1, bytes: () => copy },
    { name: 'a WAV', total: -1, bytes: () => concat(fourcc('RIFF'), u32(0), fourcc('WAVE'), new Uint8Array(50_000)) },
  ])('$name: decoded once all is in, as fetched bytes are', async ({ total, bytes }) => {
    const b = bytes()
    const size = total < 0 ? b.length : total
    const whole = decoder(() => 0)
    await decodeCopy(b, whole.decode, pieces(total < 0 && b === copy ? 200 : 50))
    const streamed = decoder(() => 0)
    const copyDecode = new CopyDecode(streamed.decode, pieces(total < 0 && b === copy ? 200 : 50))
    expect(await arrive(copyDecode, b, 4096, size, streamed.given)).toBe(0)
    await copyDecode.finish(b)
    expect(streamed.given).toEqual(whole.given)
  })

  it('whole bytes whose frames are not the ones read as they came are decoded as fetched bytes are', async () => {
    // The same audio with the moov 8 bytes longer: every frame sits 8 bytes later.
    const moov = boxOf(copy, 'moov')
    const wide = concat(copy.subarray(0, moov.start), u32(1), fourcc('moov'), u32(0), u32(moov.end - moov.start + 8), copy.subarray(moov.body, moov.end), copy.subarray(moov.end))
    puts.length = 0
    const { given, decode } = decoder(() => 0)
    const copyDecode = new CopyDecode(decode, pieces(50))
    const before = await arrive(copyDecode, copy.subarray(0, copy.length >> 1), 4096, copy.length, given)
    expect(before).toBeGreaterThan(0)
    const out = await copyDecode.finish(wide)
    // Only the whole copy's pieces were put, each sample once.
    expect(puts.reduce((a, [count]) => a + count, 0)).toBe(out.buffer.length)
    expect(given.length).toBe(before + 5)
    expect(out.buffer.length).toBe(parseMp4(copy).frames.length * 1024)
  })

  it('stopped as it arrives (the load failed or the comparison closed): no piece is put, and pieces refused afterwards go unreported', async () => {
    puts.length = 0
    const held: (() => void)[] = []
    const refused: Promise<unknown>[] = []
    const copyDecode = new CopyDecode<Part>(() => {
      // Each piece waits for a decoder until the stop, then is refused, as the pool refuses on abort.
      const p = new Promise<Part>((_ok, fail) => held.push(() => fail(new DOMException('closed', 'AbortError'))))
      refused.push(p.catch(() => {}))
      return p
    }, pieces(50))
    await arrive(copyDecode, copy, 4096, copy.length, [])
    expect(held.length).toBeGreaterThan(0)
    copyDecode.stop()
    held.forEach((f) => f())
    await Promise.all(refused)
    await new Promise((r) => setTimeout(r, 10))
    expect(puts).toEqual([])
  })

  it('a piece that fails as the copy arrives falls back to the fetched bytes; a copy cut short fails with the parser\'s text', async () => {
    const failing = decoder(() => 0, (call) => call === 1)
    const copyDecode = new CopyDecode(failing.decode, pieces(50))
    await arrive(copyDecode, copy, 4096, copy.length, failing.given)
    await copyDecode.finish(copy).catch(() => {})
    expect(Buffer.from(failing.given.at(-1)!).equals(Buffer.from(copy))).toBe(true)

    const cut = copy.subarray(0, boxOf(copy, 'mfra').start - 100)
    const { given, decode } = decoder(() => 0)
    const short = new CopyDecode(decode, pieces(50))
    await arrive(short, cut, 4096, copy.length, given)
    await expect(short.finish(cut)).rejects.toThrow('mp4: truncated fragment')
  })
})
