import { describe, expect, it } from 'vitest'
import { readBarStep, readKey, readMatchLoudness, writeKey, type StorageLike } from '../src/lib/storage'

function memory(init: Record<string, string> = {}): StorageLike & { data: Record<string, string> } {
  const data = { ...init }
  return { data, getItem: (k) => (k in data ? data[k]! : null), setItem: (k, v) => void (data[k] = v) }
}
const throwing: StorageLike = {
  getItem: () => { throw new DOMException('denied', 'SecurityError') },
  setItem: () => { throw new DOMException('full', 'QuotaExceededError') },
}

describe('settings read from storage', () => {
  it.each([
    ['missing', memory(), true, 4],
    ['match off, bars 8', memory({ 'qv-match': '0', 'qv-bars': '8' }), false, 8],
    ['match anything but "0"', memory({ 'qv-match': 'false', 'qv-bars': '2' }), true, 2],
    ['bars 0', memory({ 'qv-bars': '0' }), true, 4],
    ['bars garbage', memory({ 'qv-bars': 'lots' }), true, 4],
    ['bars empty', memory({ 'qv-bars': '' }), true, 4],
    ['bars negative', memory({ 'qv-bars': '-4' }), true, 4],
    ['storage throws', throwing, true, 4],
    ['no storage', null, true, 4],
  ])('%s', (_name, storage, match, bars) => {
    expect(readMatchLoudness(storage)).toBe(match)
    expect(readBarStep(storage)).toBe(bars)
  })
})

describe('writes', () => {
  it('store the value', () => {
    const s = memory()
    writeKey('qv.version-seen', '0.1.5', s)
    expect(readKey('qv.version-seen', s)).toBe('0.1.5')
  })
  it('ignore a failing or missing storage', () => {
    expect(() => writeKey('qv-match', '0', throwing)).not.toThrow()
    expect(() => writeKey('qv-match', '0', null)).not.toThrow()
  })
  it('read a non-text value as missing', () => {
    const odd: StorageLike = { getItem: () => 42 as unknown as string, setItem: () => {} }
    expect(readKey('qv-match', odd)).toBeNull()
  })
})
