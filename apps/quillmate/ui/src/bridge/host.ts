// What every host offers the page: named commands with one JSON object of
// arguments, and named events with a JSON payload.

export type EventHandler = (payload: unknown) => void
export type Unlisten = () => Promise<void>

export interface Host {
  readonly kind: 'window' | 'loopback' | 'mock'
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>
  listen(event: string, handler: EventHandler): Promise<Unlisten>
}

/** Handlers by event name; delivery isolates one failing handler from the others. */
export class EventHub {
  private handlers = new Map<string, Map<number, EventHandler>>()

  add(event: string, id: number, handler: EventHandler): void {
    let byId = this.handlers.get(event)
    if (!byId) {
      byId = new Map()
      this.handlers.set(event, byId)
    }
    byId.set(id, handler)
  }

  remove(event: string, id: number): void {
    this.handlers.get(event)?.delete(id)
  }

  deliver(event: string, payload: unknown): void {
    const byId = this.handlers.get(event)
    if (!byId) return
    for (const handler of [...byId.values()]) {
      try {
        handler(payload)
      } catch (e) {
        console.error(`handler for ${event} failed`, e)
      }
    }
  }
}

/** Listening goes through the shell's event facility: it answers a numeric id. */
export async function listenThrough(
  host: Pick<Host, 'invoke'>,
  hub: EventHub,
  event: string,
  handler: EventHandler,
): Promise<Unlisten> {
  const eventId = await host.invoke<number>('plugin:event|listen', { event })
  hub.add(event, eventId, handler)
  return async () => {
    hub.remove(event, eventId)
    await host.invoke('plugin:event|unlisten', { event, eventId })
  }
}
