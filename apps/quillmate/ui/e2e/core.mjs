// The library as the core answers it, asked over the page's own origin on a
// WebSocket of its own, so every step checks more than the screen.
export async function core(page, cmd, args = {}) {
  return page.evaluate(async ([cmd, args]) => {
    if (!window.__coreCalls) {
      const url = location.href.replace(/^http/, 'ws').replace(/[^/]*(\?.*)?$/, 'ipc')
      const socket = new WebSocket(url)
      const waiting = new Map()
      socket.onmessage = (e) => {
        const msg = JSON.parse(e.data)
        const w = waiting.get(msg.id)
        if (!w) return
        waiting.delete(msg.id)
        if ('err' in msg) w.reject(new Error(String(msg.err)))
        else w.resolve(msg.ok)
      }
      const opened = new Promise((resolve, reject) => {
        socket.onopen = resolve
        socket.onerror = () => reject(new Error('the test socket did not open'))
      })
      let id = 1_000_000
      window.__coreCalls = async (cmd, args) => {
        await opened
        const n = id++
        return new Promise((resolve, reject) => {
          waiting.set(n, { resolve, reject })
          socket.send(JSON.stringify({ id: n, cmd, args }))
        })
      }
    }
    return window.__coreCalls(cmd, args)
  }, [cmd, args])
}

/** Polls the core until `check(value)` holds; answers the value. */
export async function coreUntil(page, cmd, check, { timeoutMs = 120_000, args = {} } = {}) {
  const end = Date.now() + timeoutMs
  let last
  for (;;) {
    last = await core(page, cmd, args)
    if (check(last)) return last
    if (Date.now() > end) throw new Error(`${cmd} never matched; last answer: ${JSON.stringify(last).slice(0, 2000)}`)
    await new Promise((r) => setTimeout(r, 250))
  }
}

/** Song name to the base names of its version files, from a library snapshot. */
export function grouping(lib) {
  const out = {}
  for (const s of lib.songs) out[s.name] = s.versions.map((v) => v.files[0].slice(v.files[0].lastIndexOf('/') + 1)).sort()
  return out
}
