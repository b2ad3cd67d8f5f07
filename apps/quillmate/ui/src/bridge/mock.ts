// Demo backend for working on the page in a plain browser (?mock=ready|busy|loading|error|empty).
// Development only: nothing here is reached inside the shell.
import { EventHub, type Host } from './host'
import type { MockScenario } from './scenarios'
import type {
  Decision, LibraryView, PairedPhone, PeerStatus, ScanStatus, Song, SongVersion, Subfolder, WatchFolder,
} from '../types'

const HOME = '/home/sam'
const WORDS = [
  'Night', 'Drive', 'Café', 'Ember', 'Glass', 'Harbour', 'Neon', 'Tide', 'Velvet', 'Orbit', 'Señorita',
  'Paper', 'Lanterns', 'Static', 'Juniper', 'Echo', 'Saltwater', 'Motel', 'Aurora', 'Kite',
]
const LABELS = ['demo', 'rough mix', 'mix 2', 'master', 'final', 'instrumental', 'vocal up', 'radio edit']

/** A deterministic demo library: `songs` songs with `versionsPerSong` versions each. */
export function demoLibrary(songs: number, versionsPerSong: number, now = Date.parse('2026-03-14T12:00:00Z')): LibraryView {
  let seed = 7
  const rand = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32)
  const list: Song[] = []
  for (let s = 0; s < songs; s++) {
    const name = `${WORDS[s % WORDS.length]} ${WORDS[(s * 7 + 3) % WORDS.length]}${s >= WORDS.length ? ` ${s}` : ''}`
    const newest = now - Math.floor(s * 3.7 * 3600_000)
    const versions: SongVersion[] = []
    for (let v = 0; v < versionsPerSong; v++) {
      const label = LABELS[(s + v) % LABELS.length]!
      const hex = (s * 1000 + v).toString(16).padStart(32, '0')
      const at = new Date(newest - v * 86_400_000 * (1 + Math.floor(rand() * 5))).toISOString()
      versions.push({
        assetKey: `${hex}-${1_000_000 + s * 10 + v}`,
        label,
        exportedAt: at,
        durationS: 150 + Math.floor(rand() * 120),
        tier: v === 2 ? 'probably' : 'sure',
        confidence: v === 2 ? 0.62 : 0.97,
        reason: v === 0 ? 'Newest export of this song.' : 'Sounds like the other versions.',
        files: [`${HOME}/Music/Bounces/${name}/${name} ${label}.wav`],
        ready: v !== 1 || s % 3 !== 0,
        note: null,
        tempo: { bpm: 92 + (s % 40), downbeatS: 0.12, beatsPerBar: 4, source: 'auto', confidence: 0.8, detected: { bpm: 92 + (s % 40), downbeatS: 0.12 } },
        lufs: -9.5,
      })
    }
    list.push({
      id: `0190a1b2-0000-7000-8000-${s.toString(16).padStart(12, '0')}`,
      name,
      nameSource: s === 1 ? 'artist' : 'auto',
      versions,
      latestExportAt: versions[0]!.exportedAt,
      needsCheck: versionsPerSong > 2 && s % 4 === 0,
    })
  }
  const review = list
    .filter((song) => song.needsCheck)
    .map((song) => ({
      id: `check:${song.versions[2]!.assetKey}`,
      kind: 'check' as const,
      assetKey: song.versions[2]!.assetKey,
      songId: song.id,
      targetSongId: null,
      score: 0.62,
      message: `Is “${song.versions[2]!.label}” a version of ${song.name}?`,
    }))
  return {
    songs: list,
    review,
    setAside: [
      { assetKey: 'f'.repeat(32) + '-4410', kind: 'short', name: 'kick one-shot', path: `${HOME}/Music/Bounces/kick one-shot.wav`, note: null },
    ],
    updatedAt: new Date(now).toISOString(),
  }
}

function demoFolders(): WatchFolder[] {
  return [
    { id: 'f1', path: `${HOME}/Music/Bounces`, includeSubfolders: true, excludes: ['*.asd'], state: 'ok', audioFiles: 42, onlineOnly: 0, lastScanAt: new Date(Date.now() - 600_000).toISOString() },
    { id: 'f2', path: '/media/sam/Archive/Exports', includeSubfolders: true, excludes: [], state: 'missing', audioFiles: 0, onlineOnly: 0, lastScanAt: null },
  ]
}

function idleStatus(): ScanStatus {
  return { phase: 'idle', queued: 0, done: 0, current: null, errors: [], lastScanAt: new Date(Date.now() - 120_000).toISOString() }
}

/** Enough of the decisions to work on the library views: a crude stand-in for the grouping. */
function applyDecision(view: LibraryView, d: Decision): LibraryView {
  const next = structuredClone(view)
  if (d.kind === 'rename') {
    const song = next.songs.find((s) => s.id === d.songId)
    if (!song) throw 'no such song'
    song.name = d.name
    song.nameSource = 'artist'
  } else if (d.kind === 'set_aside') {
    for (const song of next.songs) {
      const out = song.versions.filter((v) => d.assetKeys.includes(v.assetKey))
      song.versions = song.versions.filter((v) => !d.assetKeys.includes(v.assetKey))
      for (const v of out) {
        next.setAside.unshift({ assetKey: v.assetKey, kind: 'hidden', name: v.label, path: v.files[0] ?? '', note: `from ${song.name}` })
        hiddenFrom.set(v.assetKey, { songId: song.id, version: v, name: song.name })
      }
    }
    next.songs = next.songs.filter((s) => s.versions.length > 0)
  } else if (d.kind === 'restore') {
    const back = hiddenFrom.get(d.assetKey)
    next.setAside = next.setAside.filter((i) => i.assetKey !== d.assetKey)
    if (back) {
      let song = next.songs.find((s) => s.id === back.songId)
      if (!song) {
        song = { id: back.songId, name: back.name, nameSource: 'auto', versions: [], latestExportAt: back.version.exportedAt, needsCheck: false }
        next.songs.push(song)
      }
      song.versions.push(back.version)
    }
  } else if (d.kind === 'move' || d.kind === 'split' || d.kind === 'not_music') {
    const from = next.songs.find((x) => x.versions.some((v) => v.assetKey === d.assetKey))
    const version = from?.versions.find((v) => v.assetKey === d.assetKey)
    if (!from || !version) throw 'that version is not in a song'
    from.versions = from.versions.filter((v) => v !== version)
    if (d.kind === 'move') {
      const to = next.songs.find((x) => x.id === d.toSongId)
      if (!to) throw 'that song no longer exists'
      to.versions.push(version)
    } else if (d.kind === 'split') {
      next.songs.push({ id: `0190a1b2-0000-7000-9000-${(++mockIds).toString(16).padStart(12, '0')}`, name: version.label, nameSource: 'auto', versions: [version], latestExportAt: version.exportedAt, needsCheck: false })
    } else {
      next.setAside.unshift({ assetKey: version.assetKey, kind: 'not_music', name: version.label, path: version.files[0] ?? '', note: null })
      hiddenFrom.set(version.assetKey, { songId: from.id, version, name: from.name })
    }
    next.songs = next.songs.filter((x) => x.versions.length > 0)
  } else if (d.kind === 'merge') {
    const [kept, ...others] = d.songIds.map((id) => next.songs.find((x) => x.id === id))
    if (!kept || others.some((x) => !x)) throw 'one of those songs no longer exists'
    for (const other of others) kept.versions.push(...other!.versions)
    next.songs = next.songs.filter((x) => !others.includes(x))
  } else if (d.kind === 'confirm' || d.kind === 'reject') {
    next.review = next.review.filter((r) => r.assetKey !== d.assetKey)
    for (const song of next.songs) for (const v of song.versions) if (v.assetKey === d.assetKey) v.tier = 'sure'
    next.songs.forEach((x) => (x.needsCheck = x.versions.some((v) => v.tier === 'probably')))
  } else if (d.kind === 'tempo') {
    const v = next.songs.flatMap((song) => song.versions).find((x) => x.assetKey === d.assetKey)
    if (!v) throw `no version ${d.assetKey} in the library`
    const detected = v.tempo?.detected ?? null
    if (d.bpm === null && d.downbeatS === null) {
      v.tempo = detected ? { bpm: detected.bpm, downbeatS: detected.downbeatS, beatsPerBar: 4, source: 'auto', confidence: 0.8, detected } : null
    } else {
      v.tempo = { bpm: d.bpm ?? detected?.bpm ?? 120, downbeatS: d.downbeatS ?? detected?.downbeatS ?? 0, beatsPerBar: 4, source: 'artist', confidence: 0.8, detected }
    }
  } else {
    throw 'the mock does not apply this decision'
  }
  return next
}

let mockIds = 0

/** A folder tree for the subfolder picker. */
function demoSubfolders(path: string): Subfolder[] {
  if (!path.endsWith('/Bounces')) return []
  const row = (rel: string, audioFiles: number, more = false, skippedByName = false): Subfolder =>
    ({ rel, depth: rel.split('/').length, audioFiles, more, skippedByName })
  return [
    row('Albums', 24), row('Albums/Night Drive', 12), row('Albums/Night Drive/Old', 5), row('Albums/Harbour', 7),
    row('Singles', 9), row('Stems', 0, false, true), row('Video renders', 250, true),
  ]
}

const hiddenFrom = new Map<string, { songId: string; version: SongVersion; name: string }>()

export interface MockControl {
  emit(event: string, payload: unknown): void
  library(): LibraryView
  /** A library, or its JSON text as a host would send it. */
  setLibrary(view: LibraryView | string): void
  listens: string[]
  /** When the last reply's text was ready, and when it was parsed (performance.now()), for timing the page's own work. */
  repliedAt: number
  parsedAt: number
}

declare global {
  interface Window {
    __quillmateMock?: MockControl
  }
}

export function createMock(scenario: MockScenario, win?: Window): Host {
  const hub = new EventHub()
  const params = new URLSearchParams(win?.location.search ?? '')
  const songs = Number(params.get('songs') ?? 24)
  const perSong = Number(params.get('versions') ?? 4)
  const latency = Number(params.get('latency') ?? 30)
  // Replies as a real host gives them: parsed from JSON text.
  const wire = params.get('wire') === '1'
  let libraryText: string | null = null

  let folders: WatchFolder[] = scenario === 'empty' ? [] : demoFolders()
  let library: LibraryView = scenario === 'empty' ? demoLibrary(0, 0) : demoLibrary(songs, perSong)
  if (library.songs[3]) {
    // Names come from file names and phones: markup in them must show as text.
    library.songs[3].name = '<img src=x onerror="window.__pwned=1">'
  }
  let status: ScanStatus =
    scenario === 'busy'
      ? { phase: 'processing', queued: 9, done: 3, current: `${HOME}/Music/Bounces/Night Drive/Night Drive master.wav`, errors: [], lastScanAt: null }
      : idleStatus()
  if (scenario === 'error') {
    status.errors = [{ path: `${HOME}/Music/Bounces/broken <img src=x onerror="window.__pwned=1"> take.wav`, message: 'Invalid data found when processing input' }]
  }
  let failuresLeft = scenario === 'error' ? 1 : 0
  let nextListen = 1
  const listens: string[] = []
  const phones: PairedPhone[] = scenario === 'ready'
    ? [{ deviceId: '3f9a0c1d2e4b5a6978c0d1e2f3a4b5c6', name: 'Sam’s iPhone', pairedAt: '2026-02-01T10:00:00.000Z', lastSeenAt: new Date(Date.now() - 3_600_000).toISOString(), connected: false, path: null }]
    : []
  let peer: PeerStatus = { meeting: scenario === 'busy' ? 'connecting' : 'connected', vantryId: 'ab'.repeat(16), vantryName: 'Studio PC', phonesConnected: 0, error: null }

  const emit = (event: string, payload: unknown) => setTimeout(() => hub.deliver(event, payload), 0)

  if (scenario === 'busy' && win) {
    const timer = win.setInterval(() => {
      // queued is what still waits, so it drains as done grows
      status = { ...status, queued: Math.max(0, status.queued - 1), done: status.done + 1 }
      if (status.queued === 0) {
        status = idleStatus()
        win.clearInterval(timer)
      }
      emit('status-changed', status)
    }, 1500)
  }

  const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
    folders: () => {
      if (failuresLeft > 0) throw 'opening library.sqlite3: database is locked'
      return folders
    },
    status: () => status,
    library: () => {
      if (scenario === 'loading') return new Promise(() => {})
      if (scenario === 'error' && failuresLeft-- > 0) throw 'reading songs: disk I/O error'
      return library
    },
    add_folder: (args) => {
      const path = String(args.path)
      const folder: WatchFolder = { id: `f${folders.length + 1}`, path, includeSubfolders: true, excludes: [], state: 'ok', audioFiles: 0, onlineOnly: 0, lastScanAt: null }
      folders = [...folders, folder]
      return folder
    },
    remove_folder: (args) => {
      folders = folders.filter((f) => f.id !== args.id)
      return null
    },
    set_folder_excludes: (args) => {
      const f = folders.find((x) => x.id === args.id)
      if (!f) throw 'no such folder'
      f.excludes = args.excludes as string[]
      return f
    },
    subfolders: (args) => demoSubfolders(String(args.path)),
    rescan: () => {
      status = { ...status, phase: 'scanning' }
      emit('status-changed', status)
      setTimeout(() => {
        status = { ...idleStatus(), lastScanAt: new Date().toISOString() }
        hub.deliver('status-changed', status)
      }, 800)
      return null
    },
    apply: (args) => {
      library = applyDecision(library, args.decision as Decision)
      return library
    },
    stream_url: () => null,
    report_context: () => ({ version: '0.1.0', os: 'linux', arch: 'x86_64', log: '', context: {} }),
    peer_status: () => peer,
    phones: () => phones,
    pairing_start: () => ({
      url: `https://app.example.invalid/#pair=1&s=${'ab'.repeat(16)}&k=BDemoPublicKeyOfThisComputer0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL&p=ZGVtby1zZWNyZXQtMDEy&m=wss://meet.example.invalid`,
      expiresAt: new Date(Date.now() + 300_000).toISOString(),
    }),
    pairing_cancel: () => null,
    pairing_respond: () => null,
    remove_phone: () => null,
    can_update_quietly: () => true,
    system_idle_seconds: () => 0,
    compare: (args) => {
      // Each later version sits a little later than the first; loudness from the library.
      const keys = args.keys as string[]
      const versions = new Map(library.songs.flatMap((song) => song.versions.map((v) => [v.assetKey, v] as const)))
      const refDuration = versions.get(keys[0] ?? '')?.durationS ?? 0
      return {
        refKey: keys[0],
        versions: keys.map((key, i) => {
          const v = versions.get(key)
          if (!v) throw `no version ${key} in the library`
          return {
            assetKey: key,
            lufs: v.lufs,
            durationS: v.durationS ?? 0,
            segments: [{ refStartS: 0, refEndS: refDuration, offsetS: i * 0.25 }],
            confidence: i === 0 ? 1 : 0.8,
            method: i === 0 ? 'same' : 'onset',
          }
        }),
      }
    },
    'plugin:app|version': () => '0.1.0',
    'plugin:dialog|open': () => [`${HOME}/Music/Bounces`],
  }

  const control: MockControl = {
    emit: (event, payload) => {
      // A host's event reports a change of what its reads return: a read
      // answered after the event must not bring the old state back.
      if (event === 'peer-status-changed') peer = payload as PeerStatus
      if (event === 'status-changed') status = payload as ScanStatus
      hub.deliver(event, payload)
    },
    library: () => (libraryText !== null ? JSON.parse(libraryText) : library),
    setLibrary: (view) => {
      if (typeof view === 'string') {
        // Parsed only when a command needs the objects: the page parses its own copy.
        libraryText = view
      } else {
        libraryText = null
        library = view
      }
    },
    listens,
    repliedAt: 0,
    parsedAt: 0,
  }
  if (win) win.__quillmateMock = control

  return {
    kind: 'mock',
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}) {
      const run = commands[cmd]
      if (!run) throw `Command ${cmd} not found`
      await new Promise((r) => setTimeout(r, latency))
      if (wire && cmd === 'library' && libraryText !== null) return JSON.parse(libraryText) as T
      if (libraryText !== null && (cmd === 'library' || cmd === 'apply')) {
        library = JSON.parse(libraryText)
        libraryText = null
      }
      const result = await run(args)
      const text = wire ? JSON.stringify(result ?? null) : null
      control.repliedAt = performance.now()
      const reply = text !== null ? JSON.parse(text) : result
      control.parsedAt = performance.now()
      return reply as T
    },
    async listen(event, handler) {
      const id = nextListen++
      listens.push(event)
      hub.add(event, id, handler)
      return async () => hub.remove(event, id)
    },
  }
}
