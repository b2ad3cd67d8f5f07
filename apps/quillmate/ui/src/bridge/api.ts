// The operations of the backend, each one command of the shell.
import type { Host, EventHandler, Unlisten } from './host'
import type {
  CompareResult, Decision, LibraryView, PairedPhone, PairingOffer, PeerStatus, ScanStatus, Subfolder, WatchFolder,
} from '../types'

export interface Api {
  readonly hostKind: Host['kind']
  folders(): Promise<WatchFolder[]>
  addFolder(path: string, skip?: string[]): Promise<WatchFolder>
  subfolders(path: string, nameExcludes: string[] | null): Promise<Subfolder[]>
  removeFolder(id: string): Promise<null>
  setFolderExcludes(id: string, excludes: string[]): Promise<WatchFolder>
  library(): Promise<LibraryView>
  apply(decision: Decision): Promise<LibraryView>
  rescan(): Promise<null>
  reportContext(): Promise<Record<string, unknown>>
  status(): Promise<ScanStatus>
  compare(keys: string[]): Promise<CompareResult>
  streamUrl(assetKey: string): Promise<string | null>
  pairingStart(): Promise<PairingOffer>
  pairingCancel(): Promise<null>
  pairingRespond(requestId: string, allow: boolean): Promise<null>
  phones(): Promise<PairedPhone[]>
  removePhone(deviceId: string): Promise<null>
  peerStatus(): Promise<PeerStatus>
  canUpdateQuietly(): Promise<boolean>
  systemIdleSeconds(): Promise<number | null>
  appVersion(): Promise<string>
  /** The shell's updater: an update newer than the running version, or null. */
  updaterCheck(): Promise<{ rid: number; version: string } | null>
  updaterDownload(rid: number): Promise<null>
  updaterInstall(rid: number): Promise<null>
  restart(): Promise<null>
  /** The native folder chooser; null when cancelled. */
  chooseFolders(): Promise<string[] | null>
  listen(event: string, handler: EventHandler): Promise<Unlisten>
}

export function createApi(host: Host): Api {
  const call = <T>(cmd: string, args?: Record<string, unknown>) => host.invoke<T>(cmd, args)
  return {
    hostKind: host.kind,
    folders: () => call('folders'),
    addFolder: (path, skip = []) => call('add_folder', { path, skip }),
    subfolders: (path, nameExcludes) => call('subfolders', { path, nameExcludes }),
    removeFolder: (id) => call('remove_folder', { id }),
    setFolderExcludes: (id, excludes) => call('set_folder_excludes', { id, excludes }),
    library: () => call('library'),
    apply: (decision) => call('apply', { decision }),
    rescan: () => call('rescan'),
    reportContext: () => call('report_context'),
    status: () => call('status'),
    compare: (keys) => call('compare', { keys }),
    streamUrl: (assetKey) => call('stream_url', { assetKey }),
    pairingStart: () => call('pairing_start'),
    pairingCancel: () => call('pairing_cancel'),
    pairingRespond: (requestId, allow) => call('pairing_respond', { requestId, allow }),
    phones: () => call('phones'),
    removePhone: (deviceId) => call('remove_phone', { deviceId }),
    peerStatus: () => call('peer_status'),
    canUpdateQuietly: () => call('can_update_quietly'),
    systemIdleSeconds: () => call('system_idle_seconds'),
    appVersion: () => call('plugin:app|version'),
    updaterCheck: () => call('plugin:updater|check'),
    updaterDownload: (rid) => call('plugin:updater|download', { rid }),
    updaterInstall: (rid) => call('plugin:updater|install', { rid }),
    restart: () => call('plugin:process|restart'),
    async chooseFolders() {
      const picked = await call<string | string[] | null>('plugin:dialog|open', {
        directory: true,
        multiple: true,
        title: 'Choose export folders',
      })
      if (picked == null) return null
      return Array.isArray(picked) ? picked : [picked]
    },
    listen: (event, handler) => host.listen(event, handler),
  }
}
