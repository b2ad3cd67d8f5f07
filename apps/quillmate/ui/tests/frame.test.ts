import { describe, expect, it } from 'vitest'
import { placeMenu, scrollFor, visibleRange } from '../src/lib/window'
import { nextInCycle } from '../src/lib/focus'
import { peerWord, stripState } from '../src/lib/strip'
import { songBadge } from '../src/lib/badges'
import { createStore } from '../src/store/store'
import { fakeApi, folder, idle, song } from './fixtures'

const NOW = Date.parse('2026-03-14T12:00:00.000Z')

describe('status strip', () => {
  const two = [folder('a'), folder('b', 'missing'), folder('c')]
  it.each([
    ['no status yet', null, two, { state: 'Status unknown', meter: null, upToDate: null }],
    ['idle, never scanned', idle, two, { state: 'Watching 2 folders', meter: null, upToDate: null }],
    ['idle, one folder ok', { ...idle, lastScanAt: '2026-03-14T11:58:00.000Z' }, [folder('a')], { state: 'Watching 1 folder', upToDate: 'Up to date. Last scan 2 min ago.' }],
    ['idle, no folders', idle, [], { state: 'Watching 0 folders' }],
    // a scan under way is not up to date yet
    ['scanning', { ...idle, phase: 'scanning' as const, lastScanAt: '2026-03-14T11:59:50.000Z' }, two, { state: 'Scanning folders', upToDate: null }],
    // idle, but a file waits to settle: the core still counts it
    ['idle, one queued', { ...idle, queued: 1, lastScanAt: '2026-03-14T11:58:00.000Z' }, [folder('a')],
      { state: 'Watching 1 folder', upToDate: 'Waiting for exports to finish. Last scan 2 min ago.' }],
    ['idle, queued, never scanned', { ...idle, queued: 2 }, [folder('a')], { upToDate: 'Waiting for exports to finish.' }],
    // a folder scanned since the last full rescan (one just added) moves the time
    ['idle, a folder scanned later', { ...idle, lastScanAt: '2026-03-14T11:58:00.000Z' },
      [folder('a'), { ...folder('b'), lastScanAt: '2026-03-14T11:59:50.000Z' }, { ...folder('c'), lastScanAt: '2026-03-14T10:00:00.000Z' }],
      { upToDate: 'Up to date. Last scan just now.' }],
    ['idle, only folders scanned', idle, [{ ...folder('a'), lastScanAt: '2026-03-14T11:55:00.000Z' }], { upToDate: 'Up to date. Last scan 5 min ago.' }],
    // queued is the work still waiting: the whole is done + queued
    ['processing', { ...idle, phase: 'processing' as const, queued: 6, done: 2, current: '/home/sam/Bounces/Night Drive.wav' }, two,
      { state: 'Processing 2 of 8', meter: 25, currentName: 'Night Drive.wav', currentPath: '/home/sam/Bounces/Night Drive.wav', upToDate: null }],
    ['processing, more done than waiting', { ...idle, phase: 'processing' as const, queued: 44, done: 48, current: 'C:\\Users\\sam\\a.wav' }, two,
      { state: 'Processing 48 of 92', meter: (48 / 92) * 100, currentName: 'a.wav' }],
    ['processing, the last file in flight', { ...idle, phase: 'processing' as const, queued: 1, done: 3 }, two, { state: 'Processing 3 of 4', meter: 75 }],
    ['processing, nothing queued', { ...idle, phase: 'processing' as const }, two, { state: 'Processing 0 of 0', meter: 0, currentName: null }],
  ])('%s', (_n, status, folders, expected) => {
    expect(stripState(status, folders, NOW)).toMatchObject(expected)
  })

  it('counts up to the whole over a run of status events', async () => {
    const { api, emit } = fakeApi()
    const store = createStore({ api, doc: null, storage: null, nextFrame: (fn) => fn(), userAgent: 'Linux' })
    await store.init()
    // 92 exports found: the worker's queue drains while done grows, and a late
    // folder adds 8 more halfway through
    const run: Array<[number, number, string, number]> = [
      [92, 0, 'Processing 0 of 92', 0],
      [91, 1, 'Processing 1 of 92', 100 / 92],
      [44, 48, 'Processing 48 of 92', (48 / 92) * 100],
      [52, 48, 'Processing 48 of 100', 48],
      [1, 99, 'Processing 99 of 100', 99],
    ]
    const seen = run.map(([queued, done]) => {
      emit('status-changed', { ...idle, phase: 'processing', queued, done })
      const s = stripState(store.status, store.folders, NOW)
      return [queued, done, s.state, s.meter]
    })
    expect(seen).toEqual(run)
    emit('status-changed', { ...idle, phase: 'idle', queued: 0, done: 100 })
    expect(stripState(store.status, store.folders, NOW)).toMatchObject({ state: 'Watching 1 folder', meter: null })
  })

  it.each([
    [null, true, null],
    [{ meeting: 'connected' as const }, true, null],
    [{ meeting: 'connecting' as const }, true, 'Connecting to the meeting point'],
    [{ meeting: 'offline' as const }, true, "Phones can't connect"],
    // no phone paired and no pairing under way: the phone link is no concern yet
    [{ meeting: 'offline' as const }, false, null],
    [{ meeting: 'connecting' as const }, false, null],
  ])('phone link %j, concerned %s', (peer, concerned, word) => {
    expect(peerWord(peer && { vantryId: '', vantryName: '', phonesConnected: 0, error: null, ...peer }, concerned)).toBe(word)
  })
})

describe('library row badge', () => {
  const make = (label: string, needsCheck = false, latest: string | null = null) => ({ ...song('s', ['k']), needsCheck, latestExportAt: latest, versions: [{ ...song('s', ['k']).versions[0]!, label }] })
  it.each([
    ['mix', true, '2026-03-14T10:00:00.000Z', 'Check'],
    ['mix', false, '2026-03-14T10:00:00.000Z', 'New'],
    ['FINAL', false, '2026-01-01T00:00:00.000Z', 'Master'],
    ['premaster v2', false, null, 'Master'],
    ['mix', false, '2026-01-01T00:00:00.000Z', null],
  ])('%s check=%s %s', (label, check, latest, badge) => {
    expect(songBadge(make(label, check, latest), NOW)).toBe(badge)
  })
})

describe('virtual list window', () => {
  it.each([
    [0, 480, 48, 0, [0, 0]],
    [0, 480, 48, 2000, [0, 16]],
    [4800, 480, 48, 2000, [94, 116]],
    [95_520, 480, 48, 2000, [1984, 2000]], // scrolled to the end
    [0, 0, 48, 3, [0, 3]],
  ])('scrollTop %i viewport %i', (top, viewport, row, count, range) => {
    expect(visibleRange(top, viewport, row, count)).toEqual(range)
  })

  it.each([
    [0, 480, 480, 0], // already in view
    [20, 480, 480, 528], // below: its bottom edge at the viewport's
    [5, 480, 480, 240], // above: its top edge at the viewport's
  ])('row %i from %i', (index, top, viewport, expected) => {
    expect(scrollFor(index, top, viewport, 48)).toBe(expected)
  })
})

describe('context menu placement', () => {
  it.each([
    [100, 100, { x: 100, y: 100 }],
    [958, 300, { x: 960 - 200 - 8, y: 300 }],
    [300, 636, { x: 300, y: 640 - 120 - 8 }],
    [-20, -5, { x: 8, y: 8 }],
  ])('at %i,%i', (x, y, expected) => {
    expect(placeMenu(x, y, 200, 120, 960, 640)).toEqual(expected)
  })
})

describe('Tab cycle', () => {
  const items = ['close', 'name', 'save']
  it.each([
    [null, false, 'close'],
    [null, true, 'save'],
    ['close', false, 'name'],
    ['save', false, 'close'],
    ['close', true, 'save'],
    ['outside', false, 'close'],
  ])('from %s (back: %s)', (current, back, expected) => {
    expect(nextInCycle(items, current, back)).toBe(expected)
  })
  it('has nowhere to go in an empty sheet', () => {
    expect(nextInCycle([], null, false)).toBeNull()
  })
})
