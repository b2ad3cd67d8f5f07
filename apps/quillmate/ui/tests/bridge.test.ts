import { describe, expect, it, vi } from 'vitest'
import { createLoopbackHost, loopbackToken } from '../src/bridge/loopback-host'
import { createWindowHost } from '../src/bridge/window-host'
import { mockScenario } from '../src/bridge/bridge'
import { createMock } from '../src/bridge/mock'

describe('loopback host detection', () => {
  const token = '0123456789abcdef0123456789abcdef'
  it.each([
    ['http:', '127.0.0.1', `/${token}/index.html`, token],
    ['http:', '127.0.0.1', `/${token}/`, token],
    ['https:', '127.0.0.1', `/${token}/index.html`, null],
    ['http:', 'localhost', `/${token}/index.html`, null],
    ['http:', '127.0.0.1', `/${token.toUpperCase()}/index.html`, null],
    ['http:', '127.0.0.1', `/${token.slice(1)}/index.html`, null],
    ['http:', '127.0.0.1', '/index.html', null],
    ['http:', '127.0.0.1', `/x/${token}/index.html`, null],
  ])('%s//%s%s', (protocol, hostname, pathname, expected) => {
    expect(loopbackToken({ protocol, hostname, pathname })).toBe(expected)
  })
})

describe('mock scenario', () => {
  it.each([
    ['?mock=ready', 'ready'],
    ['?mock=busy', 'busy'],
    ['?mock=error', 'error'],
    ['?mock=nonsense', 'empty'],
    ['', 'empty'],
  ])('%s', (search, expected) => {
    expect(mockScenario(search)).toBe(expected)
  })
})

// A page's start-up listens, then reads: an event between the two must not be
// undone by the read's older answer, as a real host's reads follow its events.
describe('mock host state events', () => {
  it.each([
    ['peer-status-changed', 'peer_status', { meeting: 'connecting', vantryId: '', vantryName: '', phonesConnected: 0, error: null }],
    ['status-changed', 'status', { phase: 'scanning', queued: 0, done: 0, current: null, errors: [], lastScanAt: null }],
  ])('a read answered after "%s" answers its state', async (event, cmd, state) => {
    const win = { location: { search: '?latency=5' } } as unknown as Window
    const host = createMock('ready', win)
    const reading = host.invoke(cmd)
    win.__quillmateMock!.emit(event, state)
    expect(await reading).toEqual(state)
  })
})

/** A WebSocket stand-in the test drives by hand. */
class FakeSocket {
  sent: Array<{ id: number; cmd: string; args: Record<string, unknown> }> = []
  private listeners = new Map<string, Array<(e: unknown) => void>>()
  constructor(readonly url: string) {}
  addEventListener(type: string, fn: (e: unknown) => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), fn])
  }
  send(text: string) {
    this.sent.push(JSON.parse(text))
  }
  fire(type: string, e: unknown = {}) {
    for (const fn of this.listeners.get(type) ?? []) fn(e)
  }
  reply(msg: unknown) {
    this.fire('message', { data: JSON.stringify(msg) })
  }
}

const tick = () => new Promise((r) => setTimeout(r, 0))

describe('loopback host', () => {
  function make() {
    let socket!: FakeSocket
    const host = createLoopbackHost({ host: '127.0.0.1:4100' }, 'ab'.repeat(16), (url) => (socket = new FakeSocket(url)) as unknown as WebSocket)
    return { host, socket: () => socket }
  }

  it('waits for the socket, then matches replies to calls by id', async () => {
    const { host, socket } = make()
    expect(socket().url).toBe(`ws://127.0.0.1:4100/${'ab'.repeat(16)}/ipc`)
    const folders = host.invoke('folders')
    const added = host.invoke('add_folder', { path: '/x', skip: [] })
    await tick()
    expect(socket().sent).toEqual([])
    socket().fire('open')
    await tick()
    const [a, b] = socket().sent
    expect(a).toEqual({ id: a!.id, cmd: 'folders', args: {} })
    expect(b).toMatchObject({ cmd: 'add_folder', args: { path: '/x', skip: [] } })
    socket().reply({ id: b!.id, err: '/x isn\'t reachable: No such file or directory' })
    socket().reply({ id: a!.id, ok: [] })
    await expect(folders).resolves.toEqual([])
    await expect(added).rejects.toBe("/x isn't reachable: No such file or directory")
  })

  it('delivers listened events and stops after unlisten', async () => {
    const { host, socket } = make()
    socket().fire('open')
    const seen = vi.fn()
    const listening = host.listen('status-changed', seen)
    await tick()
    const listen = socket().sent[0]!
    expect(listen).toMatchObject({ cmd: 'plugin:event|listen', args: { event: 'status-changed' } })
    socket().reply({ id: listen.id, ok: 7 })
    const unlisten = await listening
    socket().reply({ event: 'status-changed', payload: { phase: 'idle' } })
    socket().reply({ event: 'library-changed', payload: null })
    socket().fire('message', { data: 'not json' })
    expect(seen).toHaveBeenCalledExactlyOnceWith({ phase: 'idle' })
    const stopping = unlisten()
    await tick()
    const un = socket().sent[1]!
    expect(un).toMatchObject({ cmd: 'plugin:event|unlisten', args: { event: 'status-changed', eventId: 7 } })
    socket().reply({ id: un.id, ok: null })
    await stopping
    socket().reply({ event: 'status-changed', payload: { phase: 'scanning' } })
    expect(seen).toHaveBeenCalledOnce()
  })

  it('fails calls in flight and later ones once the socket closes', async () => {
    const { host, socket } = make()
    socket().fire('open')
    const waiting = host.invoke('library')
    await tick()
    socket().fire('close')
    await expect(waiting).rejects.toBe('The connection to the application closed.')
    await expect(host.invoke('status')).rejects.toBe('The connection to the application closed.')
  })
})

describe('window host', () => {
  it('posts {cmd, args} and takes events as JSON text', async () => {
    const posted: unknown[] = []
    const win = {} as Window
    const handler = {
      postMessage: vi.fn(async (m: { cmd: string }) => {
        posted.push(m)
        if (m.cmd === 'plugin:event|listen') return 3
        throw new Error('no such folder')
      }),
    }
    const host = createWindowHost(win, handler)
    const seen = vi.fn()
    await host.listen('library-changed', seen)
    expect(posted[0]).toEqual({ cmd: 'plugin:event|listen', args: { event: 'library-changed' } })
    win.__quillmateEvent!('library-changed', 'null')
    win.__quillmateEvent!('library-changed', '{broken')
    win.__quillmateEvent!('status-changed', '{"phase":"idle"}')
    expect(seen).toHaveBeenCalledExactlyOnceWith(null)
    await expect(host.invoke('remove_folder', { id: 'x' })).rejects.toThrow('no such folder')
    expect(posted[1]).toEqual({ cmd: 'remove_folder', args: { id: 'x' } })
  })
})
