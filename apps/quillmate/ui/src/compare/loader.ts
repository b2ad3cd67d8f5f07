// Fetches a version's whole listening copy through its stream address, with
// progress from Content-Length; no ranges, no fragment index. The body is
// written into one buffer as it streams in, so that each progress report can
// hand on every byte so far without a copy.
import type { Loader } from './engine'

type Fetch = (url: string, init: { signal: AbortSignal }) => Promise<Response>

/** A buffer made at an announced length at most this large; past it, the buffer grows as bytes come. */
const MAX_AHEAD = 256 << 20

export function listeningCopyLoader(streamUrl: (key: string) => Promise<string | null>, fetchFn: Fetch = (u, i) => fetch(u, i)): Loader {
  return async (key, progress, signal) => {
    const url = await streamUrl(key)
    if (url == null) throw new Error('Still encoding. Try again in a moment.')
    const res = await fetchFn(url, { signal })
    if (!res.ok || !res.body) throw new Error(`The listening copy didn't load (${res.status}).`)
    const total = Number(res.headers.get('Content-Length')) || 0
    const reader = res.body.getReader()
    let out = new Uint8Array(Math.min(total, MAX_AHEAD))
    let done = 0
    for (;;) {
      const { value, done: end } = await reader.read()
      if (end) break
      if (done + value.length > out.length) {
        const grown = new Uint8Array(Math.max(2 * out.length, done + value.length, 1 << 16))
        grown.set(out.subarray(0, done))
        out = grown
      }
      out.set(value, done)
      done += value.length
      progress(done, total, out.subarray(0, done))
    }
    return out.subarray(0, done)
  }
}
