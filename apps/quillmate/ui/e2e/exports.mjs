// Exports as a producer's watch folder holds them: a few songs, each bounced
// in several versions (same music, another mix), written as 16-bit WAV from
// samples made here, plus FFmpeg for the odd ones out.
import { mkdir, writeFile } from 'node:fs/promises'
import { dirname } from 'node:path'

const RATE = 44100

function rng(seed) {
  let s = seed >>> 0
  return () => ((s = (s * 1664525 + 1013904223) >>> 0) / 2 ** 32)
}

/**
 * One song: a drum pulse at its tempo, a bass line and a melody drawn from
 * its seed. A mix changes levels, brightness and a pad, not the music.
 */
export function songSamples({ seed, bpm, seconds = 24 }, mix = {}) {
  const { gain = 0.8, bright = 0, pad = 0, drums = 1, tail = 0 } = mix
  const r = rng(seed)
  const scale = [0, 2, 3, 5, 7, 8, 10, 12]
  const root = 110 * 2 ** (Math.floor(r() * 7) / 12)
  const beat = 60 / bpm
  const steps = Math.ceil(seconds / (beat / 2)) + 1
  const melody = Array.from({ length: steps }, () => root * 4 * 2 ** (scale[Math.floor(r() * scale.length)] / 12))
  const bass = Array.from({ length: Math.ceil(steps / 8) + 1 }, () => root * 2 ** (scale[Math.floor(r() * 5)] / 12))
  const n = Math.floor((seconds + tail) * RATE)
  const out = new Int16Array(n * 2)
  let noise = seed * 7919
  for (let i = 0; i < n; i++) {
    const t = i / RATE
    const playing = t < seconds ? 1 : Math.max(0, 1 - (t - seconds) / Math.max(tail, 0.01))
    const half = Math.floor(t / (beat / 2))
    const inHalf = t - half * (beat / 2)
    const inBeat = t - Math.floor(t / beat) * beat
    const f = melody[half]
    const env = Math.exp(-inHalf * 6)
    let x = 0.3 * env * (Math.sin(2 * Math.PI * f * t) + bright * 0.5 * Math.sin(4 * Math.PI * f * t))
    const b = bass[Math.floor(half / 8)]
    x += 0.3 * Math.sin(2 * Math.PI * b * t)
    noise = (noise * 1103515245 + 12345) >>> 0
    x += drums * 0.5 * Math.exp(-inBeat * 30) * (Math.sin(2 * Math.PI * 55 * inBeat) + 0.3 * (noise / 2 ** 31 - 1))
    if (pad) x += pad * 0.15 * (Math.sin(2 * Math.PI * root * 2 * t) + Math.sin(2 * Math.PI * root * 3 * t))
    const v = Math.max(-1, Math.min(1, x * gain * playing))
    out[2 * i] = out[2 * i + 1] = Math.round(v * 32000)
  }
  return out
}

export function wav(samples, channels = 2) {
  const data = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength)
  const head = Buffer.alloc(44)
  head.write('RIFF', 0)
  head.writeUInt32LE(36 + data.length, 4)
  head.write('WAVEfmt ', 8)
  head.writeUInt32LE(16, 16)
  head.writeUInt16LE(1, 20)
  head.writeUInt16LE(channels, 22)
  head.writeUInt32LE(RATE, 24)
  head.writeUInt32LE(RATE * channels * 2, 28)
  head.writeUInt16LE(channels * 2, 32)
  head.writeUInt16LE(16, 34)
  head.write('data', 36)
  head.writeUInt32LE(data.length, 40)
  return Buffer.concat([head, data])
}

export async function writeWav(path, samples) {
  await mkdir(dirname(path), { recursive: true })
  await writeFile(path, wav(samples))
}

/** Silence of `seconds`. */
export const silence = (seconds) => new Int16Array(Math.floor(seconds * RATE) * 2)
