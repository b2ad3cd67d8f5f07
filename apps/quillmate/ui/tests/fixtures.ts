import { vi } from 'vitest'
import type { Api } from '../src/bridge/api'
import type { EventHandler } from '../src/bridge/host'
import type { LibraryView, ReviewItem, ScanStatus, Song, WatchFolder } from '../src/types'

export function song(id: string, keys: string[], name = `Song ${id}`): Song {
  return {
    id, name, nameSource: 'auto', latestExportAt: null, needsCheck: false,
    versions: keys.map((k) => ({
      assetKey: k, label: `v ${k}`, exportedAt: null, durationS: 10, tier: 'sure', confidence: 1, reason: '',
      files: [`/x/${k}.wav`], ready: true, note: null, tempo: null, lufs: null,
    })),
  }
}

export function library(songs: Song[], review: ReviewItem[] = []): LibraryView {
  return { songs, review, setAside: [], updatedAt: '2026-03-14T12:00:00.000Z' }
}

export function folder(id: string, state: WatchFolder['state'] = 'ok'): WatchFolder {
  return { id, path: `/home/sam/${id}`, includeSubfolders: true, excludes: [], state, audioFiles: 1, onlineOnly: 0, lastScanAt: null }
}

export const idle: ScanStatus = { phase: 'idle', queued: 0, done: 0, current: null, errors: [], lastScanAt: null }

/** An Api whose calls answer from overridable functions, with its event handlers kept. */
export function fakeApi(overrides: Partial<Record<keyof Api, unknown>> = {}) {
  const handlers = new Map<string, EventHandler[]>()
  const listen = vi.fn(async (event: string, handler: EventHandler) => {
    handlers.set(event, [...(handlers.get(event) ?? []), handler])
    return async () => {}
  })
  const api = {
    hostKind: 'mock',
    folders: vi.fn(async () => [folder('f1')]),
    status: vi.fn(async () => idle),
    library: vi.fn(async () => library([song('s1', ['k1'])])),
    phones: vi.fn(async () => []),
    peerStatus: vi.fn(async () => ({ meeting: 'connected', vantryId: '', vantryName: 'pc', phonesConnected: 0, error: null })),
    rescan: vi.fn(async () => null),
    addFolder: vi.fn(async () => folder('f2')),
    chooseFolders: vi.fn(async () => null),
    listen,
    ...overrides,
  } as unknown as Api
  const emit = (event: string, payload: unknown) => {
    for (const h of handlers.get(event) ?? []) h(payload)
  }
  return { api, listen, emit, handlers }
}

export const flush = () => new Promise((r) => setTimeout(r, 0))

/** An audio element that plays when told and lets the test fire its events. */
export function fakeAudio() {
  const handlers = new Map<string, (() => void)[]>()
  const el = {
    preload: '',
    src: '',
    currentTime: 0,
    duration: NaN,
    playResult: Promise.resolve() as Promise<void>,
    play: vi.fn(() => el.playResult),
    pause: vi.fn(),
    load: vi.fn(),
    removeAttribute: vi.fn((name: string) => { if (name === 'src') el.src = '' }),
    getAttribute: (name: string) => (name === 'src' && el.src ? el.src : null),
    addEventListener: (type: string, fn: () => void) => handlers.set(type, [...(handlers.get(type) ?? []), fn]),
    fire: (type: string) => (handlers.get(type) ?? []).forEach((fn) => fn()),
  }
  return el
}
