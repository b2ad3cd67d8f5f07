// Raw AAC frames rewrapped as an ADTS stream, the form browsers' audio
// decoders take without a container.
import type { AacConfig, AacTrack } from './mp4'

const MAX_FRAME = (1 << 13) - 1 - 7

/** Throws when the configuration has no ADTS form (HE-AAC, explicit rates, odd channel layouts). */
export function checkAdts(config: AacConfig): void {
  if (config.objectType < 1 || config.objectType > 4) {
    throw new Error(`mp4: AAC object type ${config.objectType} has no ADTS form`)
  }
  if (config.frequencyIndex > 12 || config.channels < 1 || config.channels > 7) {
    throw new Error('mp4: AAC config has no ADTS form')
  }
}

/** The 7-byte header (no CRC, buffer fullness all ones, one raw data block) of a frame of `size` bytes. */
export function adtsHeader(config: AacConfig, size: number): Uint8Array {
  const out = new Uint8Array(7)
  writeHeader(out, 0, config, size)
  return out
}

function writeHeader(out: Uint8Array, at: number, config: AacConfig, size: number): void {
  const len = size + 7
  const { objectType: ot, frequencyIndex: fi, channels: ch } = config
  out[at] = 0xff
  out[at + 1] = 0xf1
  out[at + 2] = ((ot - 1) << 6) | (fi << 2) | (ch >> 2)
  out[at + 3] = ((ch & 3) << 6) | (len >> 11)
  out[at + 4] = (len >> 3) & 0xff
  out[at + 5] = ((len & 7) << 5) | 0x1f
  out[at + 6] = 0xfc
}

export function toAdts(track: AacTrack): Uint8Array {
  checkAdts(track.config)
  let total = 0
  for (const f of track.frames) {
    // The length field has 13 bits; a longer frame would corrupt the stream.
    if (f.length > MAX_FRAME) throw new Error('mp4: AAC frame too long for ADTS')
    total += f.length + 7
  }
  const out = new Uint8Array(total)
  let at = 0
  // Headers written in place: a stream has thousands of frames, and a small
  // array for each is garbage the page's collector then stops for.
  for (const f of track.frames) {
    writeHeader(out, at, track.config, f.length)
    out.set(f, at + 7)
    at += f.length + 7
  }
  return out
}
