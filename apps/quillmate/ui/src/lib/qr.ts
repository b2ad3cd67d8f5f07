// The pairing link as a QR symbol: level M as it is (never raised), the
// smallest version that holds the text with segments chosen for that version,
// the mask picked by the standard's penalty rules, no quiet zone.
import QRCode from 'qrcode'

export interface QrSymbol {
  version: number
  size: number
  mask: number
  /** Row-major, true for a dark module. */
  dark: boolean[]
}

export function encodeQr(text: string): QrSymbol {
  // The encoder's own version estimate optimises segments for one version
  // group only; asking each version in turn finds the smallest that fits with
  // the segments best for it.
  let last: unknown = null
  for (let version = 1; version <= 40; version++) {
    try {
      const qr = QRCode.create(text, { errorCorrectionLevel: 'M', version })
      const size = qr.modules.size
      const dark = Array.from(qr.modules.data, (m) => m !== 0)
      return { version: qr.version, size, mask: qr.maskPattern as number, dark }
    } catch (e) {
      last = e
    }
  }
  throw last instanceof Error ? last : new Error('the text does not fit in a QR code')
}

/** One unit square per dark module, in the symbol's own coordinates. */
export function qrPath(symbol: QrSymbol): string {
  const parts: string[] = []
  for (let y = 0; y < symbol.size; y++) {
    for (let x = 0; x < symbol.size; x++) {
      if (symbol.dark[y * symbol.size + x]) parts.push(`M${x} ${y}h1v1h-1z`)
    }
  }
  return parts.join('')
}
