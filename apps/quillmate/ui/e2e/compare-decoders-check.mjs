// What both browsers' tests of the decoding contexts run in the page, and check.
import assert from 'node:assert/strict'

/**
 * A page function (the copy's address) → what differs between the copy's
 * pieces decoded one by one on a playing context and joined there, and the
 * engine's decode on its own contexts; and between that buffer and itself
 * rendered through another context; and between that buffer and the copy
 * decoded as it arrives in small chunks.
 */
export const DECODERS_CHECK = `async (url) => {
      const m = window.__compare
      const PER = 40
      const bytes = new Uint8Array(await (await fetch(url)).arrayBuffer())
      const ctx = new AudioContext({ sampleRate: 44100 })
      // The pieces decoded one by one on the playing context and joined here:
      // every piece after the first loses its lead frame.
      const track = m.parseMp4(bytes)
      const n = track.frames.length
      const parts = []
      for (let at = 0; at < n; at += PER) {
        const frames = track.frames.slice(Math.max(0, at - 1), at + PER)
        const part = await ctx.decodeAudioData(m.toAdts({ ...track, frames }).buffer)
        parts.push(at === 0 ? [part, part.length] : [part, (Math.min(n, at + PER) - at) * 1024])
      }
      const length = parts.reduce((a, [, keep]) => a + keep, 0)
      const joined = [0, 1].map((c) => {
        const out = new Float32Array(length)
        let at = 0
        for (const [part, keep] of parts) {
          const d = part.getChannelData(c)
          out.set(d.subarray(d.length - keep), at)
          at += keep
        }
        return out
      })
      const pool = m.decodersFor(ctx, 3)
      // Puts of a length no frame divides, so that they end inside pieces and frames.
      const { buffer } = await m.decodeCopy(bytes, (data) => pool.decode(data), { ...m.piecesOn(ctx), frames: PER, perPut: 10007 })
      // The copy arriving in small chunks, its pieces decoded as their frames come.
      let calls = 0
      const arriving = new m.CopyDecode((data) => (calls++, pool.decode(data)), { ...m.piecesOn(ctx), frames: PER, perPut: 10007 })
      let early = 0
      for (let done = 0; done < bytes.length; ) {
        done = Math.min(bytes.length, done + 3000)
        arriving.arrived(bytes.subarray(0, done), bytes.length)
        await new Promise((r) => setTimeout(r, 0))
        if (done < bytes.length / 2) early = calls
      }
      const chunked = (await arriving.finish(bytes)).buffer
      const differing = (a, b) => {
        let count = 0
        for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) count++
        return count
      }
      // Played through another context, the buffer comes out as it is.
      const render = new OfflineAudioContext(2, buffer.length, 44100)
      const src = render.createBufferSource()
      src.buffer = buffer
      src.connect(render.destination)
      src.start(0)
      const rendered = await render.startRendering()
      await ctx.close()
      return {
        pieces: parts.length,
        lengths: [length, buffer.length, chunked.length],
        decoded: [0, 1].map((c) => differing(joined[c], buffer.getChannelData(c))),
        chunked: [0, 1].map((c) => differing(buffer.getChannelData(c), chunked.getChannelData(c))),
        early,
        rendered: [0, 1].map((c) => differing(buffer.getChannelData(c), rendered.getChannelData(c))),
      }
    }`

export function assertSameBuffers(r) {
  assert.ok(r.pieces > 2, `${r.pieces} pieces`)
  assert.equal(r.lengths[1], r.lengths[0])
  assert.equal(r.lengths[2], r.lengths[0])
  assert.ok(r.early > 0, 'pieces decoded before half the copy had arrived')
  assert.deepEqual(r.decoded, [0, 0], 'samples that differ from the playing context\'s pieces, per channel')
  assert.deepEqual(r.rendered, [0, 0], 'samples that differ once rendered, per channel')
  assert.deepEqual(r.chunked, [0, 0], 'samples that differ when the copy arrives in small chunks, per channel')
}
