import { describe, expect, it } from 'vitest'
import { encodeQr, qrPath, type QrSymbol } from '../src/lib/qr'

const at = (s: QrSymbol, x: number, y: number) => s.dark[y * s.size + x]!

/** The format information beside the top-left finder: error level and mask, unmasked. */
function formatInfo(s: QrSymbol): { level: string; mask: number } {
  const cells: [number, number][] = []
  for (let x = 0; x <= 5; x++) cells.push([x, 8])
  cells.push([7, 8], [8, 8], [8, 7])
  for (let y = 5; y >= 0; y--) cells.push([8, y])
  let bits = 0
  for (const [x, y] of cells) bits = (bits << 1) | (at(s, x, y) ? 1 : 0)
  bits ^= 0b101010000010010
  const level = ['M', 'L', 'H', 'Q'][bits >> 13]!
  return { level, mask: (bits >> 10) & 7 }
}

const link = 'https://app.example.net/#pair=1&s=0123456789abcdef0123456789abcdef&k=BPq3y7x0mQfL8aZ2nK4vR6tW1sD9cE5gH0jU3iO7pA2lS8dF6gH4jK1zX9cV5bN3mQ7wE2rT6yU0iO4pA8sD1fG5hJ3kL9&p=Zx8cV2bN6mQ4wE0rT8yU2i&m=wss://meet.example.net'

describe('the pairing code symbol', () => {
  it.each([
    ['14 bytes fill version 1', 'abcdefghijklmn', 1],
    ['one more needs version 2', 'abcdefghijklmno', 2],
    ['20 upper-case letters stay in version 1', 'ABCDEFGHIJKLMNOPQRST', 1],
    ['34 digits stay in version 1', '0123456789012345678901234567890123', 1],
    // Byte mode alone would need version 3; a byte and a numeric segment fit version 2.
    ['a letter and 40 digits mix segments', `a${'1234567890'.repeat(4)}`, 2],
    ['the pairing link', link, 10],
  ])('%s', (_, text, version) => {
    const s = encodeQr(text)
    expect(s.version).toBe(version)
    expect(s.size).toBe(17 + 4 * version)
    expect(s.dark).toHaveLength(s.size * s.size)
  })

  it('keeps level M, records the mask it chose, and has no quiet zone', () => {
    for (const text of ['abcdefghijklmn', link]) {
      const s = encodeQr(text)
      expect(formatInfo(s)).toEqual({ level: 'M', mask: s.mask })
      // The finder sits in the very corner: its outer ring is the first row and column.
      for (let i = 0; i < 7; i++) {
        expect(at(s, i, 0)).toBe(true)
        expect(at(s, 0, i)).toBe(true)
        expect(at(s, s.size - 1 - i, 0)).toBe(true)
      }
      expect(at(s, 7, 0)).toBe(false)
    }
  })

  it('draws one unit square per dark module, in module coordinates', () => {
    const s = encodeQr(link)
    const squares = [...qrPath(s).matchAll(/M(\d+) (\d+)h1v1h-1z/g)].map((m) => [Number(m[1]), Number(m[2])])
    expect(qrPath(s)).toBe(squares.map(([x, y]) => `M${x} ${y}h1v1h-1z`).join(''))
    expect(squares.length).toBe(s.dark.filter(Boolean).length)
    for (const [x, y] of squares) expect(at(s, x!, y!)).toBe(true)
  })

  it('refuses a text too long for any version', () => {
    expect(() => encodeQr('x'.repeat(3000))).toThrow()
  })
})
