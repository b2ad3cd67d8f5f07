import { describe, expect, it, vi } from 'vitest'
import { createStore, type Pairing } from '../src/store/store'
import { clock, codeRemaining, isStale, pairingLine, promptRemaining } from '../src/lib/countdown'
import { remoteName } from '../src/lib/names'
import { fakeApi, flush } from './fixtures'

const T0 = Date.parse('2026-03-14T12:00:00.000Z')
const iso = (ms: number) => new Date(ms).toISOString()
const pairing = (p: Partial<Pairing>): Pairing => ({ code: null, error: null, ended: null, done: null, ...p })
const offer = (expiresInMs: number) => ({ url: 'https://app.example/#pair=1&s=ab', expiresAt: iso(T0 + expiresInMs) })

describe('countdowns', () => {
  it.each([
    [0, '2:00'],
    [499, '2:00'],
    [500, '1:59'],
    [61_000, '0:59'],
    [120_000, '0:00'],
    [125_000, '0:00'],
  ])('a prompt %i ms old shows %s', (age, shown) => {
    expect(clock(promptRemaining(T0, T0 + age))).toBe(shown)
  })

  it.each([
    [300_000, 300, '5:00'],
    [1_400, 1, '0:01'],
    [-5_000, 0, '0:00'],
  ])('a code expiring in %i ms has %i s left', (left, seconds, shown) => {
    expect(codeRemaining(iso(T0 + left), T0)).toBe(seconds)
    expect(clock(codeRemaining(iso(T0 + left), T0))).toBe(shown)
  })

  it('an expiry that cannot be read counts as run out', () => {
    expect(codeRemaining('soon', T0)).toBe(0)
  })
})

describe('the pairing sheet\'s state', () => {
  const done = { deviceId: 'd', name: 'Sam' }
  it.each<[string, Partial<Pairing>, string | null, boolean, string | null]>([
    ['making a code', {}, null, false, null],
    ['waiting', { code: offer(65_000) }, null, false, 'Waiting for a phone · code expires in 1:05'],
    ['a request waiting', { code: offer(65_000) }, 'Sam', false, 'Sam wants to pair.'],
    ['run out on the clock', { code: offer(-1) }, null, true, 'This code expired. Codes last 5 minutes and work once.'],
    ['ended by expiry', { code: offer(60_000), ended: 'expired' }, null, true, 'This code expired. Codes last 5 minutes and work once.'],
    ['denied before run out', { code: offer(-1), ended: 'denied' }, null, true, "Not paired. You chose Don't allow. Make a new code to try again."],
    ['a wrong code', { code: offer(60_000), ended: 'bad_code' }, 'Sam', false,
      "Not paired. A phone sent a code that didn't match, so this one is spent. Make a new code and scan again."],
    ['no code', { error: 'the phone connection is still starting' }, null, false, "Couldn't make a code: the phone connection is still starting"],
    ['done after the clock ran out', { code: offer(-1), done }, null, false, null],
  ])('%s', (_, p, request, stale, line) => {
    const state = pairing(p)
    expect(isStale(state, T0)).toBe(stale)
    const l = pairingLine(state, request, T0)
    expect(l && (l.strong ? `${l.strong} ${l.text}` : l.text)).toBe(line)
  })
})

describe('phone names', () => {
  it('lose the characters that would reorder the prompt around them', () => {
    expect(remoteName('\u202eenohp s\u2019maS\u202c')).toBe('enohp s\u2019maS')
    expect(remoteName('A\u2066B\u2069\u200f C\u0007')).toBe('AB C')
    expect(remoteName('<b>Sam</b>')).toBe('<b>Sam</b>')
  })
})

function setup(overrides = {}) {
  let now = T0
  const fake = fakeApi({
    pairingStart: vi.fn(async () => offer(300_000)),
    pairingCancel: vi.fn(async () => null),
    pairingRespond: vi.fn(async () => null),
    removePhone: vi.fn(async () => null),
    ...overrides,
  })
  const store = createStore({ api: fake.api, doc: null, nextFrame: (fn) => fn(), now: () => now })
  return { ...fake, store, advance: (ms: number) => (now += ms) }
}

const request = { requestId: 'r1', deviceId: '0123456789abcdef0123456789abcdef', phoneName: 'Sam’s iPhone' }

describe('pairing from the store', () => {
  it('makes a code in the sheet, or keeps the error with no code', async () => {
    const { store, api } = setup()
    await store.startPairing()
    expect(store.sheet?.kind).toBe('pair')
    expect(store.pairing.code?.url).toBe('https://app.example/#pair=1&s=ab')

    vi.mocked(api.pairingStart).mockRejectedValueOnce('the phone connection is still starting')
    await store.startPairing()
    expect(store.pairing).toEqual(pairing({ error: 'the phone connection is still starting' }))
    expect(store.sheet?.kind).toBe('pair')
  })

  it('cancels a live or merely stale code on closing, but not one that ended or paired', async () => {
    const cases: [string, (s: ReturnType<typeof setup>) => void, boolean][] = [
      ['live', () => {}, true],
      ['stale on the clock', (s) => s.advance(400_000), true],
      ['ended by expiry', (s) => s.emit('pairing-ended', { reason: 'expired' }), false],
      ['denied', (s) => s.emit('pairing-ended', { reason: 'denied' }), false],
      ['paired', (s) => s.emit('pairing-done', { deviceId: 'd', name: 'Sam' }), false],
    ]
    for (const [name, act, cancels] of cases) {
      const s = setup()
      await s.store.init()
      await s.store.startPairing()
      act(s)
      s.store.dismissSheet()
      await flush()
      expect(s.store.sheet, name).toBeNull()
      expect(s.api.pairingCancel, name).toHaveBeenCalledTimes(cancels ? 1 : 0)
      expect(s.store.pairing, name).toEqual(pairing({}))
    }
  })

  it('a pairing cancelled from the phone does not mark the sheet ended', async () => {
    const { store, emit } = setup()
    await store.init()
    await store.startPairing()
    emit('pair-request', request)
    emit('pairing-ended', { reason: 'cancelled' })
    expect(store.pairRequest).toBeNull()
    expect(store.pairing.ended).toBeNull()
    expect(store.pairing.code).not.toBeNull()
  })

  it('refusing with the sheet open toasts nothing; the ended event shows the denied line', async () => {
    const { store, emit, api } = setup()
    await store.init()
    await store.startPairing()
    emit('pair-request', request)
    await store.respondToPair(false)
    expect(api.pairingRespond).toHaveBeenCalledWith('r1', false)
    expect(store.toast).toBeNull()
    emit('pairing-ended', { reason: 'denied' })
    expect(pairingLine(store.pairing, null, T0)?.strong).toBe('Not paired.')
  })

  it('refusing with no sheet open, and a failed answer, toast and close the prompt', async () => {
    const { store, emit, api } = setup()
    await store.init()
    emit('pair-request', request)
    await store.respondToPair(false)
    expect(store.toast?.message).toBe('Sam’s iPhone was not paired.')
    emit('pair-request', { ...request, requestId: 'r2' })
    vi.mocked(api.pairingRespond).mockRejectedValueOnce(new Error('no such request'))
    await store.respondToPair(true)
    expect(store.toast).toMatchObject({ message: "Didn't answer: no such request", tone: 'error' })
    expect(store.pairRequest).toBeNull()
    expect(store.responding).toBe(false)
  })

  it('a finished pairing toasts only when the sheet is closed', async () => {
    const { store, emit } = setup()
    await store.init()
    await store.startPairing()
    emit('pairing-done', { deviceId: 'd', name: 'Sam' })
    expect(store.toast).toBeNull()
    expect(store.pairing.done).toEqual({ deviceId: 'd', name: 'Sam' })
    await store.endPairing()
    emit('pairing-done', { deviceId: 'e', name: '\u202eKim' })
    expect(store.toast?.message).toBe('Kim is paired.')
  })

  it('a code that arrives after the sheet closed is cancelled and not shown', async () => {
    let answer: (v: unknown) => void = () => {}
    const { store, api } = setup({ pairingStart: vi.fn(() => new Promise((r) => (answer = r))) })
    const started = store.startPairing()
    await store.endPairing()
    expect(api.pairingCancel).not.toHaveBeenCalled()
    answer(offer(300_000))
    await started
    expect(store.pairing.code).toBeNull()
    expect(api.pairingCancel).toHaveBeenCalledTimes(1)
  })

  it('removes a phone with its toast, or says why not', async () => {
    const phone = { deviceId: 'd1', name: 'Sam', pairedAt: iso(T0), lastSeenAt: null, connected: false, path: null }
    const { store, api } = setup()
    await store.removePhone(phone)
    expect(api.removePhone).toHaveBeenCalledWith('d1')
    expect(api.phones).toHaveBeenCalled()
    expect(store.toast?.message).toBe('Removed Sam. Songs already on it stay there.')
    vi.mocked(api.removePhone).mockRejectedValueOnce('the phone connection isn\'t available: no key')
    await store.removePhone(phone)
    expect(store.toast).toMatchObject({ message: "Didn't remove: the phone connection isn't available: no key", tone: 'error' })
  })
})
