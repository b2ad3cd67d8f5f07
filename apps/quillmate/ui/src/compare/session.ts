// The store's comparison flow: picking versions, opening them in the engine
// with their alignment and loudness gains, and the panel's bar-grid actions.
import { markRaw } from 'vue'
import type { Song, SongVersion } from '../types'
import { errorText } from '../lib/errors'
import { removeKey, writeKey, type StorageLike } from '../lib/storage'
import { CompareEngine, type EngineState, type Loader, type VersionInput } from './engine'
import { listeningCopyLoader } from './loader'
import { BAR_SLACK_S, barRange, gridOf, stepTarget, type Grid } from './bars'
import { loudnessGains } from './loudness'
import type { Api } from '../bridge/api'
import type { ComparePick, CompareSetup, EngineFactory, Player, Toast } from '../store/types'

export type { ComparePick, CompareSetup, EngineFactory } from '../store/types'

export const MAX_PICK = 3
export const BAR_STEPS = [1, 2, 4, 8] as const
const FULL_LENGTH = [{ refStartS: 0, refEndS: 1_000_000, offsetS: 0 }]

/** What the flow reads and writes of the store. */
export interface CompareHost {
  api: Api
  player: Player
  comparePick: ComparePick | null
  compareSongId: string | null
  compare: EngineState | null
  cmp: CompareSetup | null
  engine: CompareEngine | null
  matchLoudness: boolean
  barStep: number
  songOf: Map<string, Song>
  pausePreview(): void
  showToast(message: string, tone?: Toast['tone']): void
}

export interface CompareSeams {
  createEngine: EngineFactory
  storage: StorageLike | null | undefined
  unsubscribe: (() => void) | null
}

export const defaultEngineFactory: EngineFactory = (load) => new CompareEngine({ load })

export function loaderFor(api: Api): Loader {
  return listeningCopyLoader((key) => api.streamUrl(key))
}

export function versionOf(host: CompareHost, key: string | null | undefined): SongVersion | null {
  if (!key) return null
  return host.songOf.get(key)?.versions.find((v) => v.assetKey === key) ?? null
}

export function gridFor(host: CompareHost, key: string | null | undefined): Grid | null {
  return gridOf(versionOf(host, key)?.tempo)
}

export function pickCompare(host: CompareHost, song: Song, version?: SongVersion): void {
  const ready = song.versions.filter((v) => v.ready).map((v) => v.assetKey)
  const p = host.player
  let first: string | null = version?.assetKey ?? null
  if (!first && p.state !== 'idle' && p.songId === song.id && p.assetKey && ready.includes(p.assetKey)) first = p.assetKey
  const picked = [...(first ? [first] : []), ...ready.filter((k) => k !== first)].slice(0, version ? 1 : MAX_PICK)
  host.comparePick = { songId: song.id, picked }
}

/** Adds or removes a version from the pick; a fourth is refused. */
export function togglePick(host: CompareHost, key: string): void {
  const pick = host.comparePick
  if (!pick) return
  if (pick.picked.includes(key)) pick.picked = pick.picked.filter((k) => k !== key)
  else if (pick.picked.length < MAX_PICK) pick.picked = [...pick.picked, key]
}

export function endCompare(host: CompareHost, seams: CompareSeams): void {
  host.comparePick = null
  host.compareSongId = null
  const engine = host.engine
  if (!engine) return
  seams.unsubscribe?.()
  seams.unsubscribe = null
  engine.close()
  host.engine = null
  host.compare = null
  host.cmp = null
}

export async function openCompare(host: CompareHost, seams: CompareSeams, song: Song, keys: string[], loop = false): Promise<void> {
  if (keys.length === 0) return
  const p = host.player
  const previewKey = p.state !== 'idle' ? p.assetKey : undefined
  const active = previewKey && keys.includes(previewKey) ? previewKey : keys[0]!
  const start = previewKey === active ? (p.current ?? 0) : 0
  const wasPlaying = p.state === 'playing'
  host.pausePreview()
  endCompare(host, seams)

  const ordered = song.versions.map((v) => v.assetKey).filter((k) => keys.includes(k))
  const engine = markRaw(seams.createEngine(loaderFor(host.api)))
  engine.prime()
  // The copies load while the core aligns them.
  engine.preload(ordered)
  host.engine = engine
  seams.unsubscribe = engine.onChange((s) => {
    if (host.engine === engine) host.compare = s
  })
  host.compare = engine.state()
  host.comparePick = null
  host.compareSongId = song.id
  try {
    const result = await host.api.compare(ordered)
    if (host.engine !== engine) return
    const found = ordered.map((k) => result.versions.find((v) => v.assetKey === k))
    const gainsDb = loudnessGains(found.map((v) => v?.lufs ?? null))
    const inputs: VersionInput[] = ordered.map((key, i) => ({
      key,
      label: song.versions.find((v) => v.assetKey === key)?.label ?? key,
      segments: found[i]?.segments.length ? found[i]!.segments : FULL_LENGTH,
      gainDb: host.matchLoudness ? gainsDb[i]! : 0,
    }))
    host.cmp = markRaw({ songId: song.id, keys: ordered, inputs, gainsDb, aligned: !result.versions.some((v) => v.method === 'none') })
    await engine.open(inputs, active, start)
    if (host.engine !== engine) return
    const grid = gridFor(host, active)
    if (loop && grid) engine.setLoop(barRange(grid, start, host.barStep, engine.state().durationS))
    if (wasPlaying || loop) engine.play()
  } catch (e) {
    if (host.engine === engine) host.showToast(`Couldn't compare: ${errorText(e)}`, 'error')
  }
}

export function setMatchLoudness(host: CompareHost, seams: CompareSeams, on: boolean): void {
  host.matchLoudness = on
  if (on) removeKey('qv-match', seams.storage ?? undefined)
  else writeKey('qv-match', '0', seams.storage ?? undefined)
  const cmp = host.cmp
  if (!cmp || !host.engine) return
  cmp.keys.forEach((k, i) => host.engine!.setGain(k, on ? cmp.gainsDb[i]! : 0))
}

export function setBarStep(host: CompareHost, seams: CompareSeams, step: number): void {
  host.barStep = step
  writeKey('qv-bars', String(step), seams.storage ?? undefined)
  const s = host.engine?.state()
  const grid = gridFor(host, s?.active)
  if (!s?.loop || !grid) return
  const next = barRange(grid, s.loop.startS + BAR_SLACK_S, step, s.durationS)
  if (Math.abs(next.endS - s.loop.endS) > 0.001) host.engine!.setLoop(next)
}

export const isPlayable = (s: EngineState | null) => s?.status === 'ready' || s?.status === 'playing' || s?.status === 'paused'

/** Back (negative) or forward by the bar step. */
export function stepBars(host: CompareHost, direction: 1 | -1): void {
  const s = host.engine?.state()
  const grid = gridFor(host, s?.active)
  if (!s || !isPlayable(s) || !grid) return
  host.engine!.seek(stepTarget(grid, s.positionS, direction * host.barStep, s.durationS))
}

/** The loop key: the bar range at the playhead, or no loop. */
export function toggleLoop(host: CompareHost): void {
  const s = host.engine?.state()
  const grid = gridFor(host, s?.active)
  if (!s || !isPlayable(s) || !grid) return
  if (s.loop) host.engine!.setLoop(null)
  else host.engine!.setLoop(barRange(grid, s.positionS, host.barStep, s.durationS))
}

/** The comparison's keys: 1–n, Space, Left and Right, L. Answers whether the key was taken. */
export function compareKey(host: CompareHost, e: { key: string; ctrlKey: boolean; altKey: boolean; metaKey: boolean }): boolean {
  if (e.ctrlKey || e.altKey || e.metaKey) return false
  const engine = host.engine
  const cmp = host.cmp
  if (!engine || !isPlayable(engine.state())) return false
  if (/^[1-9]$/.test(e.key)) {
    const key = cmp?.keys[Number(e.key) - 1]
    if (!key) return false
    engine.select(key)
    return true
  }
  switch (e.key) {
    case ' ':
      engine.toggle()
      return true
    case 'ArrowLeft':
      stepBars(host, -1)
      return true
    case 'ArrowRight':
      stepBars(host, 1)
      return true
    case 'l':
    case 'L':
      toggleLoop(host)
      return true
  }
  return false
}
