import { describe, expect, it, vi } from 'vitest'
import { isBusy, UpdateAgent, type UpdateShell } from '../src/lib/updates'
import type { AppStore } from '../src/store/store'
import { idle } from './fixtures'

type BusyInput = Parameters<typeof isBusy>[0]
const calm: BusyInput = {
  player: { state: 'idle' }, compare: null, compareSongId: null, status: idle, phones: [], peer: null, sheet: null, pairRequest: null,
}
const phone = { deviceId: 'd', name: 'Sam', pairedAt: '', lastSeenAt: null, path: null }

describe('busy', () => {
  it.each<[string, Partial<BusyInput>, boolean]>([
    ['nothing going on', {}, false],
    ['no status yet', { status: null }, false],
    ['a paused preview', { player: { state: 'paused' } }, false],
    ['a phone paired but away', { phones: [{ ...phone, connected: false }] }, false],
    ['the preview playing', { player: { state: 'playing' } }, true],
    ['the preview loading', { player: { state: 'loading' } }, true],
    ['a comparison open', { compareSongId: 's1' }, true],
    ['scanning', { status: { ...idle, phase: 'scanning' } }, true],
    ['processing', { status: { ...idle, phase: 'processing' } }, true],
    ['a phone connected', { phones: [{ ...phone, connected: true }] }, true],
    ['a phone connected by the link\'s count', { peer: { meeting: 'connected', vantryId: '', vantryName: '', phonesConnected: 1, error: null } }, true],
    ['a sheet open', { sheet: { kind: 'report' } }, true],
    ['a pair request showing', { pairRequest: { requestId: 'r', deviceId: 'd', phoneName: 'p', at: 0 } }, true],
  ])('%s', (_, change, busy) => {
    expect(isBusy({ ...calm, ...change } as Pick<AppStore, keyof BusyInput>)).toBe(busy)
  })
})

function agent(opts: { found?: string | null; quiet?: boolean; mac?: boolean; idle?: number | null; storage?: Map<string, string> } = {}) {
  let now = 1_000_000
  let busy = false
  const intervals: [() => void, number][] = []
  const shell = {
    version: vi.fn(async () => '0.1.5'),
    check: vi.fn(async () => (opts.found === null ? null : { rid: 7, version: opts.found ?? '0.1.6' })),
    download: vi.fn(async () => null),
    install: vi.fn(async () => null),
    restart: vi.fn(async () => null),
    canUpdateQuietly: vi.fn(async () => opts.quiet ?? true),
    systemIdleSeconds: vi.fn(async () => (opts.idle === undefined ? 0 : opts.idle)),
  } satisfies UpdateShell
  const store = opts.storage ?? new Map<string, string>()
  const toast = vi.fn()
  const log = vi.fn()
  const a = new UpdateAgent({
    shell,
    busy: () => busy,
    toast,
    isMac: opts.mac ?? false,
    now: () => now,
    intervals: { setInterval: (fn, ms) => intervals.push([fn, ms]) },
    storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) },
    log,
  })
  return {
    a, shell, toast, log, intervals, store,
    setBusy: (b: boolean) => (busy = b),
    advance: (ms: number) => (now += ms),
  }
}

describe('the update agent', () => {
  it('says "updated to" once per version, and nothing on the very first start', async () => {
    const storage = new Map<string, string>()
    const first = agent({ found: null, storage })
    await first.a.start()
    expect(first.toast).not.toHaveBeenCalled()
    expect(storage.get('qv.version-seen')).toBe('0.1.5')

    storage.set('qv.version-seen', '0.1.4')
    const updated = agent({ found: null, storage })
    await updated.a.start()
    expect(updated.toast).toHaveBeenCalledExactlyOnceWith('Velmaro Vantry updated to 0.1.5.')
    const again = agent({ found: null, storage })
    await again.a.start()
    expect(again.toast).not.toHaveBeenCalled()
  })

  it('starts once, polls now, then every 4 hours with a policy tick every minute', async () => {
    const t = agent({ found: null })
    await Promise.all([t.a.start(), t.a.start()])
    expect(t.shell.check).toHaveBeenCalledTimes(1)
    expect(t.intervals.map(([, ms]) => ms).sort((x, y) => x - y)).toEqual([60_000, 14_400_000])
  })

  it('installs and restarts at once when found early and nothing is going on', async () => {
    const t = agent()
    await t.a.start()
    expect(t.shell.download).toHaveBeenCalledWith(7)
    expect(t.shell.install).toHaveBeenCalledWith(7)
    expect(t.shell.restart).toHaveBeenCalledTimes(1)
    expect(t.a.phase).toBe('installing')
  })

  it('found later, waits for 600 s of idleness and no work, never with a sheet open', async () => {
    const t = agent({ idle: 599 })
    t.advance(180_000)
    await t.a.start()
    expect(t.a.phase).toBe('ready')
    expect(t.a.next).toBe('0.1.6')
    expect(t.shell.install).not.toHaveBeenCalled()

    await t.a.tick()
    expect(t.shell.install).not.toHaveBeenCalled()
    t.shell.systemIdleSeconds.mockResolvedValue(900)
    t.setBusy(true)
    await t.a.tick()
    expect(t.shell.systemIdleSeconds).toHaveBeenCalledTimes(1)
    expect(t.shell.install).not.toHaveBeenCalled()

    t.shell.systemIdleSeconds.mockRejectedValueOnce(new Error('no display'))
    t.setBusy(false)
    await t.a.tick()
    expect(t.shell.install).not.toHaveBeenCalled()
    await t.a.tick()
    expect(t.shell.install).toHaveBeenCalledTimes(1)
    expect(t.shell.restart).toHaveBeenCalledTimes(1)
  })

  it('becoming busy while idleness is asked keeps the update waiting', async () => {
    const t = agent({ idle: 900 })
    t.advance(600_000)
    await t.a.start()
    t.shell.systemIdleSeconds.mockImplementationOnce(async () => {
      t.setBusy(true)
      return 900
    })
    await t.a.tick()
    expect(t.shell.install).not.toHaveBeenCalled()
  })

  it('without quiet installs only the strip key installs', async () => {
    const t = agent({ quiet: false, idle: 900 })
    await t.a.start()
    await t.a.tick()
    expect(t.a.phase).toBe('ready')
    expect(t.shell.install).not.toHaveBeenCalled()
    await t.a.install()
    expect(t.shell.install).toHaveBeenCalledTimes(1)
    expect(t.shell.restart).toHaveBeenCalledTimes(1)
  })

  it('a failed check logs and changes nothing, and the next poll tries again', async () => {
    const t = agent()
    t.shell.check.mockRejectedValueOnce('the updater is not available')
    await t.a.start()
    expect(t.a.phase).toBe('error')
    expect(t.a.error).toBe('the updater is not available')
    expect(t.a.next).toBeNull()
    expect(t.log).toHaveBeenCalledWith('update check failed', 'the updater is not available')
    expect(t.shell.download).not.toHaveBeenCalled()
    await t.a.poll()
    expect(t.shell.check).toHaveBeenCalledTimes(2)
  })

  it('a check that works again clears the failure', async () => {
    const t = agent({ found: null })
    t.shell.check.mockRejectedValueOnce('the updater is not available')
    await t.a.start()
    expect(t.a).toMatchObject({ phase: 'error', error: 'the updater is not available' })
    await t.a.poll()
    expect(t.a).toMatchObject({ phase: 'idle', error: null })
  })

  it('a failed install stops automatic installs; the strip key still tries', async () => {
    const t = agent({ idle: 900 })
    t.shell.install.mockRejectedValueOnce(new Error('disk full'))
    await t.a.start()
    expect(t.a).toMatchObject({ phase: 'ready', failed: true, error: 'disk full', installed: false })
    await t.a.tick()
    await t.a.poll()
    expect(t.shell.install).toHaveBeenCalledTimes(1)
    expect(t.shell.check).toHaveBeenCalledTimes(1)
    await t.a.install()
    expect(t.shell.install).toHaveBeenCalledTimes(2)
    expect(t.shell.restart).toHaveBeenCalledTimes(1)
  })

  it('a failed restart after the install does not install twice', async () => {
    const t = agent()
    t.shell.restart.mockRejectedValueOnce(new Error('exec failed'))
    await t.a.start()
    expect(t.a).toMatchObject({ phase: 'ready', failed: true, installed: true })
    await t.a.install()
    expect(t.shell.install).toHaveBeenCalledTimes(1)
    expect(t.shell.restart).toHaveBeenCalledTimes(2)
  })

  it('on a Mac installs at once without restarting', async () => {
    const t = agent({ mac: true })
    t.advance(3_600_000)
    await t.a.start()
    expect(t.shell.install).toHaveBeenCalledTimes(1)
    expect(t.shell.restart).not.toHaveBeenCalled()
    expect(t.a).toMatchObject({ phase: 'ready', installed: true })
  })
})
