// The desktop window: WebKit's script message handler with reply carries
// commands; the shell calls window.__quillmateEvent(name, payloadJson).
import { EventHub, listenThrough, type Host } from './host'

interface ReplyingHandler {
  postMessage(message: unknown): Promise<unknown>
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { quillmate?: ReplyingHandler } }
    __quillmateEvent?: (name: string, payloadJson: string) => void
  }
}

export function windowHandler(win: Window): ReplyingHandler | null {
  return win.webkit?.messageHandlers?.quillmate ?? null
}

export function createWindowHost(win: Window, handler: ReplyingHandler): Host {
  const hub = new EventHub()
  win.__quillmateEvent = (name: string, payloadJson: string) => {
    let payload: unknown
    try {
      payload = JSON.parse(payloadJson)
    } catch {
      console.error(`event ${name} carried a payload that isn't JSON`)
      return
    }
    hub.deliver(name, payload)
  }
  const host: Host = {
    kind: 'window',
    invoke<T>(cmd: string, args: Record<string, unknown> = {}) {
      return handler.postMessage({ cmd, args }) as Promise<T>
    },
    listen(event, fn) {
      return listenThrough(host, hub, event, fn)
    },
  }
  return host
}
