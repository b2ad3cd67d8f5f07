// Fetches a version's whole listening copy through its stream address, with
// progress from Content-Length; no ranges, no fragment index.
import type { Loader } from './engine'

type Fetch = (url: string, init: { signal: AbortSignal }) => Promise<Response>

export function listeningCopyLoader(streamUrl: (key: string) => Promise<string | null>, fetchFn: Fetch = (u, i) => fetch(u, i)): Loader {
  return async (key, progress, signal) => {
    const url = await streamUrl(key)
    if (url == null) throw new Error('Still encoding. Try again in a moment.')
    const res = await fetchFn(url, { signal })
    if (!res.ok || !res.body) throw new Error(`The listening copy didn't load (${res.status}).`)
    const total = Number(res.headers.get('Content-Length')) || 0
    const reader = res.body.getReader()
    const chunks: Uint8Array[] = []
    let done = 0
    for (;;) {
      const { value, done: end } = await reader.read()
      if (end) break
      chunks.push(value)
      done += value.length
      progress(done, total)
    }
    if (chunks.length === 1) return chunks[0]!
    const out = new Uint8Array(done)
    let at = 0
    for (const c of chunks) {
      out.set(c, at)
      at += c.length
    }
    return out
  }
}
