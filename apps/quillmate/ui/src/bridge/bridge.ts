// Picks the host the page runs under: the desktop window, the loopback test
// host, or (outside both) the mock backend, loaded only when needed. The
// bundle the program embeds has no mock: outside both hosts every call fails.
import type { Host } from './host'
import { createWindowHost, windowHandler } from './window-host'
import { createLoopbackHost, loopbackToken } from './loopback-host'
import { mockScenario } from './scenarios'

export type HostKind = Host['kind']

export function detectHost(win: Window): HostKind {
  if (windowHandler(win)) return 'window'
  if (loopbackToken(win.location)) return 'loopback'
  return 'mock'
}

export { MOCK_SCENARIOS, mockScenario, type MockScenario } from './scenarios'

/** A host whose mock backend is imported on first use. */
function lazyMock(win: Window): Host {
  let loading: Promise<Host> | null = null
  const get = () =>
    (loading ??= import('./mock').then((m) => m.createMock(mockScenario(win.location.search), win)))
  return {
    kind: 'mock',
    async invoke<T>(cmd: string, args?: Record<string, unknown>) {
      return (await get()).invoke<T>(cmd, args)
    },
    async listen(event, handler) {
      return (await get()).listen(event, handler)
    },
  }
}

/** Outside the program in a bundle without the mock. */
function noHost(): Host {
  const refuse = () => Promise.reject(new Error('this page runs inside Velmaro Vantry'))
  return { kind: 'mock', invoke: refuse, listen: refuse }
}

export function connect(win: Window = window): Host {
  const handler = windowHandler(win)
  if (handler) return createWindowHost(win, handler)
  const token = loopbackToken(win.location)
  if (token) return createLoopbackHost(win.location, token)
  return __QUILLMATE_MOCK__ ? lazyMock(win) : noHost()
}
