// The records the shell answers with, in the form its JSON writers use.

export type Phase = 'idle' | 'scanning' | 'processing'
export type FolderState = 'ok' | 'missing' | 'unreadable'

export interface ScanError {
  path: string
  message: string
}

export interface ScanStatus {
  phase: Phase
  queued: number
  done: number
  current: string | null
  errors: ScanError[]
  lastScanAt: string | null
}

export interface WatchFolder {
  id: string
  path: string
  includeSubfolders: boolean
  excludes: string[]
  state: FolderState
  audioFiles: number
  onlineOnly: number
  lastScanAt: string | null
}

export interface Subfolder {
  rel: string
  depth: number
  audioFiles: number
  more: boolean
  skippedByName: boolean
}

export interface DetectedTempo {
  bpm: number
  downbeatS: number
}

export interface Tempo {
  bpm: number
  downbeatS: number
  beatsPerBar: number
  source: 'auto' | 'artist'
  confidence: number
  detected: DetectedTempo | null
}

export type Tier = 'sure' | 'probably' | 'unsure'

export interface SongVersion {
  assetKey: string
  label: string
  exportedAt: string | null
  durationS: number | null
  tier: Tier
  confidence: number | null
  reason: string
  files: string[]
  ready: boolean
  note: string | null
  tempo: Tempo | null
  lufs: number | null
}

export interface Song {
  id: string
  name: string
  nameSource: 'auto' | 'artist'
  versions: SongVersion[]
  latestExportAt: string | null
  needsCheck: boolean
}

export interface ReviewItem {
  id: string
  kind: 'check' | 'suggestion'
  assetKey: string
  songId: string
  targetSongId: string | null
  score: number | null
  message: string
}

export type SetAsideKind = 'short' | 'silent' | 'set' | 'not_music' | 'hidden'

export interface SetAsideItem {
  assetKey: string
  kind: SetAsideKind
  name: string
  path: string
  note: string | null
}

export interface LibraryView {
  songs: Song[]
  review: ReviewItem[]
  setAside: SetAsideItem[]
  updatedAt: string
}

export type Decision =
  | { kind: 'confirm'; assetKey: string }
  | { kind: 'reject'; assetKey: string; songId: string }
  | { kind: 'move'; assetKey: string; toSongId: string }
  | { kind: 'split'; assetKey: string }
  | { kind: 'merge'; songIds: string[] }
  | { kind: 'rename'; songId: string; name: string }
  | { kind: 'set_aside'; assetKeys: string[] }
  | { kind: 'not_music'; assetKey: string }
  | { kind: 'restore'; assetKey: string }
  | { kind: 'tempo'; assetKey: string; bpm: number | null; downbeatS: number | null }

export type MeetingState = 'connected' | 'connecting' | 'offline'

export interface PeerStatus {
  meeting: MeetingState
  vantryId: string
  vantryName: string
  phonesConnected: number
  error: string | null
}

export interface PairedPhone {
  deviceId: string
  name: string
  pairedAt: string
  lastSeenAt: string | null
  connected: boolean
  path: 'lan' | 'internet' | 'relay' | null
}

export interface PairingOffer {
  url: string
  expiresAt: string
}

export interface PairRequest {
  requestId: string
  deviceId: string
  phoneName: string
}

export type PairingEndReason = 'denied' | 'expired' | 'bad_code' | 'cancelled'

export type AlignMethod = 'same' | 'onset' | 'none'

export interface CompareSegment {
  refStartS: number
  refEndS: number
  offsetS: number
}

export interface CompareVersion {
  assetKey: string
  lufs: number | null
  durationS: number
  segments: CompareSegment[]
  confidence: number
  method: AlignMethod
}

export interface CompareResult {
  refKey: string
  versions: CompareVersion[]
}
