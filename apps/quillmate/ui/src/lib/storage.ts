// Local storage read and written defensively: a storage that is missing,
// refuses access or is full reads as missing and ignores writes.

export type StorageLike = Pick<Storage, 'getItem' | 'setItem'> & Partial<Pick<Storage, 'removeItem'>>

function defaultStorage(): StorageLike | null {
  try {
    return globalThis.localStorage ?? null
  } catch {
    return null
  }
}

export function readKey(key: string, storage: StorageLike | null = defaultStorage()): string | null {
  try {
    const value = storage?.getItem(key)
    return typeof value === 'string' ? value : null
  } catch {
    return null
  }
}

export function writeKey(key: string, value: string, storage: StorageLike | null = defaultStorage()): void {
  try {
    storage?.setItem(key, value)
  } catch {
    // A full or locked storage loses the setting, nothing else.
  }
}

export function removeKey(key: string, storage: StorageLike | null = defaultStorage()): void {
  try {
    storage?.removeItem?.(key)
  } catch {
    // As with a failed write.
  }
}

/** "qv-match": loudness matching is on unless the key holds "0". */
export function readMatchLoudness(storage?: StorageLike | null): boolean {
  return readKey('qv-match', storage) !== '0'
}

/** "qv-bars": the bar step, 4 when missing, 0 or not a usable number. */
export function readBarStep(storage?: StorageLike | null): number {
  const raw = readKey('qv-bars', storage)
  if (raw === null || raw.trim() === '') return 4
  const n = Number(raw)
  return Number.isFinite(n) && n > 0 ? n : 4
}
