// The loopback test host: the page is served from http://127.0.0.1:<port>/<token>/
// and commands and events travel over one WebSocket at <token>/ipc.
import { EventHub, listenThrough, type Host } from './host'

const TOKEN = /^[0-9a-f]{32}$/

/** The token path segment when this page is served by the loopback test host. */
export function loopbackToken(loc: Pick<Location, 'protocol' | 'hostname' | 'pathname'>): string | null {
  if (loc.protocol !== 'http:' || loc.hostname !== '127.0.0.1') return null
  const first = loc.pathname.split('/')[1] ?? ''
  return TOKEN.test(first) ? first : null
}

interface Pending {
  resolve(value: unknown): void
  reject(reason: unknown): void
}

type Message = { id?: unknown; ok?: unknown; err?: unknown; event?: unknown; payload?: unknown }

export function createLoopbackHost(
  loc: Pick<Location, 'host'>,
  token: string,
  makeSocket: (url: string) => WebSocket = (url) => new WebSocket(url),
): Host {
  const hub = new EventHub()
  const pending = new Map<number, Pending>()
  let nextId = 1
  let closed: string | null = null

  const socket = makeSocket(`ws://${loc.host}/${token}/ipc`)
  const opened = new Promise<void>((resolve, reject) => {
    socket.addEventListener('open', () => resolve())
    socket.addEventListener('error', () => reject('The connection to the application failed.'))
  })
  opened.catch(() => {})

  socket.addEventListener('message', (e: MessageEvent) => {
    let msg: Message
    try {
      msg = JSON.parse(String(e.data))
    } catch {
      return
    }
    if (typeof msg.event === 'string') {
      hub.deliver(msg.event, msg.payload ?? null)
      return
    }
    if (typeof msg.id !== 'number') return
    const waiting = pending.get(msg.id)
    if (!waiting) return
    pending.delete(msg.id)
    if ('err' in msg) waiting.reject(typeof msg.err === 'string' ? msg.err : String(msg.err))
    else waiting.resolve(msg.ok ?? null)
  })
  socket.addEventListener('close', () => {
    closed = 'The connection to the application closed.'
    for (const waiting of pending.values()) waiting.reject(closed)
    pending.clear()
  })

  const host: Host = {
    kind: 'loopback',
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}) {
      await opened
      if (closed) throw closed
      const id = nextId++
      return new Promise<T>((resolve, reject) => {
        pending.set(id, { resolve: resolve as (v: unknown) => void, reject })
        socket.send(JSON.stringify({ id, cmd, args }))
      })
    },
    listen(event, fn) {
      return listenThrough(host, hub, event, fn)
    },
  }
  return host
}
