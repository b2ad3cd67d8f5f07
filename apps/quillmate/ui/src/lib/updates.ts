// Finds, downloads and installs signed updates through the shell's updater,
// and restarts into them at a moment when the user is not in the middle of
// something.
import { inject, reactive, type InjectionKey } from 'vue'
import { readKey, writeKey, type StorageLike } from './storage'
import { errorText } from './errors'
import type { AppStore } from '../store/types'

export const CHECK_INTERVAL_MS = 4 * 60 * 60 * 1000
export const POLICY_TICK_MS = 60_000
export const START_WINDOW_MS = 180_000
export const IDLE_SECONDS = 600
export const SEEN_KEY = 'qv.version-seen'

export type UpdatePhase = 'idle' | 'downloading' | 'ready' | 'installing' | 'error'

/** An update as the shell's updater hands it out: valid while the page lives. */
export interface FoundUpdate {
  rid: number
  version: string
}

export interface UpdateShell {
  version(): Promise<string>
  check(): Promise<FoundUpdate | null>
  download(rid: number): Promise<unknown>
  install(rid: number): Promise<unknown>
  restart(): Promise<unknown>
  canUpdateQuietly(): Promise<boolean>
  systemIdleSeconds(): Promise<number | null>
}

export interface Intervals {
  setInterval(fn: () => void, ms: number): unknown
}

export interface UpdateDeps {
  shell: UpdateShell
  busy: () => boolean
  toast: (message: string) => void
  isMac: boolean
  now?: () => number
  intervals?: Intervals
  storage?: StorageLike | null
  log?: (message: string, e: unknown) => void
}

/**
 * Busy: the preview plays or loads, a comparison is open, the library is being
 * scanned or processed, a phone is connected, a sheet is open or a pair
 * request is showing.
 */
export function isBusy(store: Pick<AppStore, 'player' | 'compare' | 'compareSongId' | 'status' | 'phones' | 'peer' | 'sheet' | 'pairRequest'>): boolean {
  if (store.player.state === 'playing' || store.player.state === 'loading') return true
  if (store.compare !== null || store.compareSongId !== null) return true
  if (store.status !== null && store.status.phase !== 'idle') return true
  if ((store.phones ?? []).some((p) => p.connected) || (store.peer?.phonesConnected ?? 0) > 0) return true
  return store.sheet !== null || store.pairRequest !== null
}

export class UpdateAgent {
  phase: UpdatePhase = 'idle'
  next: string | null = null
  current: string | null = null
  error: string | null = null
  installed = false
  quiet = true
  failed = false
  private update: FoundUpdate | null = null
  private started = false
  private readonly startedAt: number
  private readonly deps: Required<Omit<UpdateDeps, 'storage'>> & { storage: StorageLike | null | undefined }

  constructor(deps: UpdateDeps) {
    this.deps = {
      now: () => Date.now(),
      intervals: { setInterval: (fn, ms) => globalThis.setInterval(fn, ms) },
      log: (message, e) => console.error(message, e),
      ...deps,
      storage: deps.storage,
    }
    this.startedAt = this.deps.now()
  }

  /** Once, when the status strip first shows inside the shell. */
  async start(): Promise<void> {
    if (this.started) return
    this.started = true
    try {
      this.current = await this.deps.shell.version()
      this.announce(this.current)
    } catch (e) {
      this.deps.log('reading the version failed', e)
    }
    try {
      this.quiet = (await this.deps.shell.canUpdateQuietly()) === true
    } catch {
      this.quiet = false
    }
    this.deps.intervals.setInterval(() => void this.poll(), CHECK_INTERVAL_MS)
    this.deps.intervals.setInterval(() => void this.tick(), POLICY_TICK_MS)
    await this.poll()
  }

  /** Outside the shell there is nothing to update; the version still shows. */
  async showVersion(): Promise<void> {
    try {
      this.current = await this.deps.shell.version()
    } catch {
      this.current = null
    }
  }

  announce(version: string): void {
    const seen = readKey(SEEN_KEY, this.deps.storage)
    if (seen !== null && seen !== version) this.deps.toast(`Velmaro Vantry updated to ${version}.`)
    writeKey(SEEN_KEY, version, this.deps.storage)
  }

  async poll(): Promise<void> {
    if (this.phase !== 'idle' && this.phase !== 'error') return
    const { shell } = this.deps
    try {
      const found = await shell.check()
      // A check that works again clears the last failure from the strip.
      if (this.phase === 'error') {
        this.phase = 'idle'
        this.error = null
      }
      if (!found) return
      this.next = found.version
      this.phase = 'downloading'
      await shell.download(found.rid)
      this.update = found
      this.phase = 'ready'
      if (!this.quiet) return
      if (this.deps.isMac) {
        await shell.install(found.rid)
        this.installed = true
      } else if (this.deps.now() - this.startedAt < START_WINDOW_MS && !this.deps.busy()) {
        await this.install()
      }
    } catch (e) {
      this.error = errorText(e)
      if (this.update) {
        this.failed = true
        this.phase = 'ready'
      } else {
        this.phase = 'error'
      }
      this.deps.log('update check failed', e)
    }
  }

  async tick(): Promise<void> {
    if (this.phase !== 'ready' || !this.quiet || this.failed || this.deps.busy()) return
    let idle: number | null
    try {
      idle = await this.deps.shell.systemIdleSeconds()
    } catch {
      idle = null
    }
    if (typeof idle === 'number' && idle >= IDLE_SECONDS && !this.deps.busy()) await this.install()
  }

  /** Also the strip's key. */
  async install(): Promise<void> {
    const update = this.update
    if (!update || this.phase === 'installing') return
    this.phase = 'installing'
    try {
      if (!this.installed) {
        await this.deps.shell.install(update.rid)
        this.installed = true
      }
      await this.deps.shell.restart()
    } catch (e) {
      this.error = errorText(e)
      this.failed = true
      this.phase = 'ready'
    }
  }
}

export const UPDATES: InjectionKey<UpdateAgent> = Symbol('UpdateAgent')

export function useUpdates(): UpdateAgent {
  const agent = inject(UPDATES)
  if (!agent) throw new Error('no UpdateAgent provided')
  return agent
}

/** The page's one agent, over the shell's updater and the store's idea of busy. */
export function createUpdateAgent(store: AppStore): UpdateAgent {
  const { api } = store
  return reactive(
    new UpdateAgent({
      shell: {
        version: () => api.appVersion(),
        check: () => api.updaterCheck(),
        download: (rid) => api.updaterDownload(rid),
        install: (rid) => api.updaterInstall(rid),
        restart: () => api.restart(),
        canUpdateQuietly: () => api.canUpdateQuietly(),
        systemIdleSeconds: () => api.systemIdleSeconds(),
      },
      busy: () => isBusy(store),
      toast: (message) => store.showToast(message),
      isMac: store.platform.isMac,
    }),
  ) as UpdateAgent
}
