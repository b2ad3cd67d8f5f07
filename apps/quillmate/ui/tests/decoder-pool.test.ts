// Sharing a few decoders, each taking one call at a time, among every copy being decoded.
import { describe, expect, it } from 'vitest'
import { DecoderPool, type DecodedAudio } from '../src/compare/decode'

interface Held { decoder: number; size: number; finish: (ok: boolean) => void }

/** Decoders whose calls stay open until the test finishes them. */
function heldDecoders(count: number) {
  const open: Held[] = []
  const decoders = Array.from({ length: count }, (_, decoder) => (data: ArrayBuffer) =>
    new Promise<DecodedAudio>((resolve, reject) => {
      open.push({
        decoder,
        size: data.byteLength,
        finish: (ok) => (ok ? resolve({ duration: 1, sampleRate: 44100, length: data.byteLength }) : reject(new Error('EncodingError'))),
      })
    }))
  const settle = () => new Promise((r) => setTimeout(r, 0))
  return { open, decoders, settle }
}

describe('decoder pool', () => {
  it('runs one call per decoder; the others wait and go, in order, to the decoder that frees', async () => {
    const { open, decoders, settle } = heldDecoders(2)
    const pool = new DecoderPool(decoders)
    const results = Promise.allSettled([1, 2, 3, 4].map((n) => pool.decode(new ArrayBuffer(n))))
    await settle()
    expect(open.map((h) => [h.decoder, h.size])).toEqual([[0, 1], [1, 2]])
    open[1]!.finish(true)
    await settle()
    expect(open.map((h) => [h.decoder, h.size])).toEqual([[0, 1], [1, 2], [1, 3]])
    // A failed call frees its decoder as well, and fails only itself.
    open[0]!.finish(false)
    await settle()
    expect(open.map((h) => [h.decoder, h.size])).toEqual([[0, 1], [1, 2], [1, 3], [0, 4]])
    open[2]!.finish(true)
    open[3]!.finish(true)
    const settled = await results
    expect(settled.map((s) => s.status)).toEqual(['rejected', 'fulfilled', 'fulfilled', 'fulfilled'])
  })

  it('a call still waiting when its open is given up never decodes', async () => {
    const { open, decoders, settle } = heldDecoders(1)
    const pool = new DecoderPool(decoders)
    const abort = new AbortController()
    const first = pool.decode(new ArrayBuffer(1))
    const given = pool.decode(new ArrayBuffer(2), abort.signal)
    given.catch(() => {})
    const later = pool.decode(new ArrayBuffer(3))
    abort.abort()
    open[0]!.finish(true)
    await expect(given).rejects.toThrow()
    await settle()
    expect(open.map((h) => h.size)).toEqual([1, 3])
    open[1]!.finish(true)
    await Promise.all([first, later])
  })
})
