import { describe, expect, it } from 'vitest'
import {
  artColour, baseName, countNoun, date, dateTime, dirPart, duration, isNew, relativeTime, shortenHome,
  splitDeviceId, shortcut, platformOf, computerName,
} from '../src/lib/format'

// The tests run with TZ=UTC (vite.config.ts).
const NOW = Date.parse('2026-03-14T12:00:00.000Z')

describe('countNoun', () => {
  it.each([
    [0, 'song', undefined, '0 songs'],
    [1, 'song', undefined, '1 song'],
    [2, 'song', undefined, '2 songs'],
    [1, 'possible version', 'possible versions', '1 possible version'],
    [3, 'file is', 'files are', '3 files are'],
  ])('%i %s', (n, noun, plural, expected) => {
    expect(countNoun(n, noun, plural)).toBe(expected)
  })
})

describe('duration', () => {
  it.each([
    [0, '0:00'],
    [0.4, '0:00'],
    [59.5, '1:00'],
    [61, '1:01'],
    [599, '9:59'],
    [3599.4, '59:59'],
    [3599.5, '1:00:00'],
    [3723, '1:02:03'],
    [36000, '10:00:00'],
    [-1, '–:––'],
    [Number.NaN, '–:––'],
    [Number.POSITIVE_INFINITY, '–:––'],
    [null, '–:––'],
    [undefined, '–:––'],
  ])('%s s', (s, expected) => {
    expect(duration(s)).toBe(expected)
  })
})

describe('dates', () => {
  it.each([
    ['2026-03-05T15:07:00.000Z', 'Mar 5', 'Mar 5 at 3:07 PM'],
    ['2026-01-01T00:05:00.000Z', 'Jan 1', 'Jan 1 at 12:05 AM'],
    ['2026-12-31T12:00:00.000Z', 'Dec 31', 'Dec 31 at 12:00 PM'],
    ['2025-12-31T23:59:00.000Z', 'Dec 31, 2025', 'Dec 31, 2025 at 11:59 PM'],
    [null, 'no date', 'no date'],
    ['not a time', 'no date', 'no date'],
  ])('%s', (when, d, dt) => {
    expect(date(when, NOW)).toBe(d)
    expect(dateTime(when, NOW)).toBe(dt)
  })
})

describe('relativeTime', () => {
  const ago = (s: number) => new Date(NOW - s * 1000).toISOString()
  it.each([
    [null, 'never'],
    [ago(0), 'just now'],
    [ago(44.9), 'just now'],
    [ago(-30), 'just now'],
    [ago(45), '1 min ago'],
    [ago(150), '3 min ago'],
    [ago(3599), '60 min ago'],
    [ago(3600), '1 h ago'],
    [ago(5400), '2 h ago'],
    [ago(86399), '24 h ago'],
    [ago(86400), 'Mar 13'],
    ['2025-07-04T10:00:00.000Z', 'Jul 4, 2025'],
  ])('%s', (when, expected) => {
    expect(relativeTime(when, NOW)).toBe(expected)
  })

  it.each([
    [0, true],
    [47 * 3600, true],
    [48 * 3600, true],
    [48 * 3600 + 1, false],
  ])('isNew %i s ago', (s, expected) => {
    expect(isNew(new Date(NOW - s * 1000).toISOString(), NOW)).toBe(expected)
  })
})

describe('paths', () => {
  it.each([
    ['/Users/sam/Music/mix.wav', '~/Music/mix.wav', 'mix.wav', '~/Music/'],
    ['/home/sam/Music/mix.wav', '~/Music/mix.wav', 'mix.wav', '~/Music/'],
    ['C:\\Users\\sam\\Music\\mix.wav', '~\\Music\\mix.wav', 'mix.wav', '~\\Music\\'],
    ['\\\\nas\\share\\mix.wav', '\\\\nas\\share\\mix.wav', 'mix.wav', '\\\\nas\\share\\'],
    ['/home/samuel2/a.wav', '~/a.wav', 'a.wav', '~/'],
    ['/Users/sam', '~', 'sam', '/Users/'],
    ['/homework/sam/a.wav', '/homework/sam/a.wav', 'a.wav', '/homework/sam/'],
    ['/media/disk/Exports/take 1.wav', '/media/disk/Exports/take 1.wav', 'take 1.wav', '/media/disk/Exports/'],
    ['mix.wav', 'mix.wav', 'mix.wav', '/'],
  ])('%s', (path, short, base, dir) => {
    expect(shortenHome(path)).toBe(short)
    expect(baseName(path)).toBe(base)
    expect(dirPart(path)).toBe(dir)
  })
})

describe('artwork colour', () => {
  // h = (h * 31 + c) mod 2^32 over UTF-16 code units, colour = h mod 4 + 1
  it.each([
    ['', 1],
    ['a', 2], // 97
    ['ab', 2], // 97 * 31 + 98 = 3105
    ['abc', 3], // 3105 * 31 + 99 = 96354
  ])('%j', (id, expected) => {
    expect(artColour(id)).toBe(expected)
  })

  it('wraps at 2^32 like unsigned 32-bit arithmetic, over UTF-16 code units', () => {
    for (const id of ['0190a1b2-0000-7000-8000-00000000002a', 'Café ☕ 𝄞'.repeat(5)]) {
      let h = 0n
      for (let i = 0; i < id.length; i++) h = (h * 31n + BigInt(id.charCodeAt(i))) % 2n ** 32n
      expect(artColour(id)).toBe(Number(h % 4n) + 1)
    }
  })
})

describe('small texts', () => {
  it('splits device ids into two groups of 8', () => {
    expect(splitDeviceId('3f9a0c1d2e4b5a6978c0d1e2f3a4b5c6')).toBe('3f9a0c1d 2e4b5a69')
  })
  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'Ctrl+Z', 'this PC'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', '⌘Z', 'this Mac'],
  ])('%s', (ua, key, name) => {
    const p = platformOf(ua)
    expect(shortcut(p, 'Z')).toBe(key)
    expect(computerName(p)).toBe(name)
  })
})
