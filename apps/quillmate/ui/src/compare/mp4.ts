// The AAC frames of a fragmented MP4 listening copy, read straight from its
// boxes: the track's AudioSpecificConfig and every fragment's samples.

export interface AacConfig {
  objectType: number
  frequencyIndex: number
  sampleRate: number
  channels: number
}

export interface AacTrack {
  config: AacConfig
  /** Each raw AAC frame, as a view into the fetched bytes. */
  frames: Uint8Array[]
  samplesPerFrame: number
}

interface Box {
  type: string
  start: number
  body: number
  end: number
}

const RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350]
const MP4_TYPES = new Set(['ftyp', 'moov', 'styp', 'moof'])

const fourcc = (b: Uint8Array, at: number) => String.fromCharCode(b[at]!, b[at + 1]!, b[at + 2]!, b[at + 3]!)

/** Whether the bytes open with a box an MP4 starts with. */
export function looksLikeMp4(bytes: Uint8Array): boolean {
  return bytes.length >= 8 && MP4_TYPES.has(fourcc(bytes, 4))
}

/** The boxes lying back to back in [start, end); a size below its header or past the end stops the walk. */
export function boxes(bytes: Uint8Array, start: number, end: number): Box[] {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  const out: Box[] = []
  let at = start
  while (at + 8 <= end) {
    let size = view.getUint32(at)
    const type = fourcc(bytes, at + 4)
    let header = 8
    if (size === 1) {
      if (at + 16 > end) break
      size = view.getUint32(at + 8) * 2 ** 32 + view.getUint32(at + 12)
      header = 16
    } else if (size === 0) {
      size = end - at
    }
    if (size < header || size < 8 || at + size > end) break
    out.push({ type, start: at, body: at + header, end: at + size })
    at += size
  }
  return out
}

/** Where the children of each container start, counted from its body. */
const CHILD_SKIP: Record<string, number> = { stsd: 8, mp4a: 28 }

function children(bytes: Uint8Array, box: Box): Box[] {
  return boxes(bytes, Math.min(box.end, box.body + (CHILD_SKIP[box.type] ?? 0)), box.end)
}

/** The first box at the end of the path, trying every box of each type on the way. */
function findPath(bytes: Uint8Array, within: Box[], path: string[]): Box | null {
  const [head, ...rest] = path
  for (const box of within) {
    if (box.type !== head) continue
    if (rest.length === 0) return box
    const found = findPath(bytes, children(bytes, box), rest)
    if (found) return found
  }
  return null
}

class Bits {
  private pos = 0
  constructor(private readonly bytes: Uint8Array, private readonly start: number, private readonly end: number) {}
  read(n: number): number {
    let v = 0
    for (let i = 0; i < n; i++) {
      const byte = this.start + (this.pos >> 3)
      if (byte >= this.end) throw new Error('esds: AudioSpecificConfig is cut short')
      v = v * 2 + ((this.bytes[byte]! >> (7 - (this.pos & 7))) & 1)
      this.pos++
    }
    return v
  }
}

interface Descriptor {
  tag: number
  body: number
  end: number
}

function descriptor(bytes: Uint8Array, at: number, end: number): Descriptor | null {
  if (at >= end) return null
  const tag = bytes[at]!
  let len = 0
  let p = at + 1
  for (let i = 0; i < 4; i++) {
    if (p >= end) return null
    const b = bytes[p++]!
    len = len * 128 + (b & 0x7f)
    if (!(b & 0x80)) break
  }
  return { tag, body: p, end: Math.min(end, p + len) }
}

/** The AudioSpecificConfig inside an esds box body. */
export function parseEsds(bytes: Uint8Array, start: number, end: number): AacConfig {
  const es = descriptor(bytes, start + 4, end)
  if (!es || es.tag !== 3) throw new Error('esds: no ES descriptor')
  let p = es.body + 2
  const flags = bytes[p++] ?? 0
  if (flags & 0x80) p += 2
  if (flags & 0x40) p += 1 + (bytes[p] ?? 0)
  if (flags & 0x20) p += 2
  const dc = descriptor(bytes, p, es.end)
  if (!dc || dc.tag !== 4) throw new Error('esds: no decoder config')
  const dsi = descriptor(bytes, dc.body + 13, dc.end)
  if (!dsi || dsi.tag !== 5) throw new Error('esds: no AudioSpecificConfig')
  const bits = new Bits(bytes, dsi.body, dsi.end)
  let objectType = bits.read(5)
  if (objectType === 31) objectType = 32 + bits.read(6)
  const frequencyIndex = bits.read(4)
  const sampleRate = frequencyIndex === 15 ? bits.read(24) : (RATES[frequencyIndex] ?? 0)
  const channels = bits.read(4)
  return { objectType, frequencyIndex, sampleRate, channels }
}

/** What the moov tells of the AAC track: its configuration and the fragments' defaults. */
interface TrackHeader {
  config: AacConfig
  trexDuration: number
  trexSize: number
}

function readMoov(bytes: Uint8Array, moov: Box): TrackHeader {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  const esds = findPath(bytes, children(bytes, moov), ['trak', 'mdia', 'minf', 'stbl', 'stsd', 'mp4a', 'esds'])
  if (!esds) throw new Error('mp4: no AAC track (mp4a/esds)')
  const config = parseEsds(bytes, esds.body, esds.end)
  const trex = findPath(bytes, children(bytes, moov), ['mvex', 'trex'])
  const trexDuration = trex && trex.body + 16 <= trex.end ? view.getUint32(trex.body + 12) : 0
  const trexSize = trex && trex.body + 20 <= trex.end ? view.getUint32(trex.body + 16) : 0
  return { config, trexDuration, trexSize }
}

const truncated = () => new Error('mp4: truncated fragment')

/**
 * Every sample a moof describes, in order, as its place in the file and its
 * duration; the samples' bytes may lie past what has arrived.
 */
function readFragment(bytes: Uint8Array, moof: Box, header: TrackHeader, sample: (data: number, size: number, duration: number) => void): void {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  const u32 = (at: number) => view.getUint32(at)
  for (const traf of children(bytes, moof)) {
    if (traf.type !== 'traf') continue
    let base = moof.start
    let defDuration = header.trexDuration
    let defSize = header.trexSize
    let next: number | null = null
    for (const box of children(bytes, traf)) {
      // Fields are read only while inside the box; a table cut short is a truncated fragment.
      const field = (at: number) => {
        if (at + 4 > box.end) throw truncated()
        return u32(at)
      }
      if (box.type === 'tfhd') {
        const flags = field(box.body) & 0xffffff
        let p = box.body + 8
        if (flags & 0x1) {
          base = field(p) * 2 ** 32 + field(p + 4)
          p += 8
        }
        if (flags & 0x2) p += 4
        if (flags & 0x8) {
          defDuration = field(p)
          p += 4
        }
        if (flags & 0x10) defSize = field(p)
      } else if (box.type === 'trun') {
        const flags = field(box.body) & 0xffffff
        const count = field(box.body + 4)
        let p = box.body + 8
        let data: number = next ?? base
        if (flags & 0x1) {
          data = base + (field(p) | 0)
          p += 4
        }
        if (flags & 0x4) p += 4
        for (let i = 0; i < count; i++) {
          let dur = defDuration
          let size = defSize
          if (flags & 0x100) {
            dur = field(p)
            p += 4
          }
          if (flags & 0x200) {
            size = field(p)
            p += 4
          }
          if (flags & 0x400) p += 4
          if (flags & 0x800) p += 4
          if (data < 0) throw truncated()
          sample(data, size, dur)
          data += size
        }
        next = data
      }
    }
  }
}

/** The AAC track of a fragmented MP4: its configuration and every frame of every fragment. */
export function parseMp4(bytes: Uint8Array): AacTrack {
  const top = boxes(bytes, 0, bytes.length)
  const moov = top.find((b) => b.type === 'moov')
  if (!moov) throw new Error('mp4: no moov')
  const header = readMoov(bytes, moov)
  const frames: Uint8Array[] = []
  let firstDuration: number | null = null
  for (const moof of top) {
    if (moof.type !== 'moof') continue
    readFragment(bytes, moof, header, (data, size, dur) => {
      if (data + size > bytes.length) throw truncated()
      frames.push(bytes.subarray(data, data + size))
      firstDuration ??= dur
    })
  }
  if (frames.length === 0) throw new Error('mp4: no fragments')
  return { config: header.config, frames, samplesPerFrame: firstDuration || 1024 }
}

/**
 * A fragmented MP4 read as it arrives: the frames of every fragment whose
 * bytes are in, in order. What it cannot read as it comes (a moof before the
 * moov, a box that runs to the end, a broken box) ends the reading quietly;
 * the whole copy, once in, is read by `parseMp4`, which has the last word.
 */
export class Mp4Stream {
  private header: TrackHeader | null = null
  samplesPerFrame = 0
  /** Each frame whose bytes are in, as a view into the bytes it arrived in. */
  readonly frames: Uint8Array[] = []
  /** Where each frame starts in the file. */
  readonly places: number[] = []
  /** Where the last frame in ends in the file. */
  end = 0
  private at = 0
  private stopped = false
  // Frames of read fragments still arriving: start and end in the file, flat.
  private readonly waiting: number[] = []
  private next = 0

  /** The track's configuration, once the moov is in. */
  get config(): AacConfig | null {
    return this.header?.config ?? null
  }

  /** Reads what `bytes`, the copy's first bytes (at least as many as the call before), add. */
  push(bytes: Uint8Array): void {
    if (this.stopped) return
    try {
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
      for (const box of boxes(bytes, this.at, bytes.length)) {
        if (view.getUint32(box.start) === 0 || (box.type === 'moof' && !this.header)) {
          this.stopped = true
          break
        }
        if (box.type === 'moov') this.header ??= readMoov(bytes, box)
        else if (box.type === 'moof') {
          readFragment(bytes, box, this.header!, (data, size, dur) => {
            if (this.samplesPerFrame === 0) this.samplesPerFrame = dur || 1024
            this.waiting.push(data, data + size)
          })
        }
        this.at = box.end
      }
    } catch {
      this.stopped = true
    }
    const w = this.waiting
    while (this.next < w.length && w[this.next + 1]! <= bytes.length) {
      this.frames.push(bytes.subarray(w[this.next]!, w[this.next + 1]!))
      this.places.push(w[this.next]!)
      this.end = w[this.next + 1]!
      this.next += 2
    }
    if (this.next === w.length) {
      w.length = 0
      this.next = 0
    }
  }
}
