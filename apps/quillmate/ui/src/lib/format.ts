// Text formats shared by every view. Dates are "en-US" in the page's local
// time zone; they are built by hand so the text does not depend on the
// browser's locale data (whose spaces before AM/PM differ between versions).

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec']

export const NO_DURATION = '–:––'

/** "1 song", "3 songs", "2 possible versions" (a given plural). */
export function countNoun(n: number, noun: string, plural = `${noun}s`): string {
  return `${n} ${n === 1 ? noun : plural}`
}

const two = (n: number) => String(n).padStart(2, '0')

/** Rounded half away from zero to n decimals, in 64-bit floats, as every shown number is. */
export function roundTo(x: number, decimals: number): number {
  const f = 10 ** decimals
  return (Math.sign(x) * Math.round(Math.abs(x) * f)) / f
}

/** m:ss, or h:mm:ss from one hour on; "–:––" for a missing, non-finite or negative value. */
export function duration(seconds: number | null | undefined): string {
  if (seconds == null || !Number.isFinite(seconds) || seconds < 0) return NO_DURATION
  const total = Math.round(seconds)
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = total % 60
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`
}

function parse(when: string | number | Date | null | undefined): Date | null {
  if (when == null || when === '') return null
  const d = when instanceof Date ? when : new Date(when)
  return Number.isNaN(d.getTime()) ? null : d
}

/** "Mar 5", with the year for dates outside the current year; "no date" when missing. */
export function date(when: string | number | Date | null | undefined, now: number = Date.now()): string {
  const d = parse(when)
  if (!d) return 'no date'
  const text = `${MONTHS[d.getMonth()]} ${d.getDate()}`
  return d.getFullYear() === new Date(now).getFullYear() ? text : `${text}, ${d.getFullYear()}`
}

/** "Mar 5 at 3:07 PM". */
export function dateTime(when: string | number | Date | null | undefined, now: number = Date.now()): string {
  const d = parse(when)
  if (!d) return 'no date'
  const h = d.getHours()
  return `${date(d, now)} at ${h % 12 === 0 ? 12 : h % 12}:${two(d.getMinutes())} ${h < 12 ? 'AM' : 'PM'}`
}

export function relativeTime(when: string | number | Date | null | undefined, now: number = Date.now()): string {
  const d = parse(when)
  if (!d) return 'never'
  const s = (now - d.getTime()) / 1000
  if (s < 45) return 'just now'
  if (s < 3600) return `${Math.round(s / 60)} min ago`
  if (s < 86400) return `${Math.round(s / 3600)} h ago`
  return date(d, now)
}

/** Within the last 48 hours. */
export function isNew(when: string | null | undefined, now: number = Date.now()): boolean {
  const d = parse(when)
  if (!d) return false
  const age = now - d.getTime()
  return age <= 48 * 3600_000
}

// Home folders: macOS, Windows and Linux forms.
const HOME = /^(\/Users\/[^/]+|\/home\/[^/]+|[A-Za-z]:\\Users\\[^\\]+)(?=$|[/\\])/

export function shortenHome(path: string): string {
  return path.replace(HOME, '~')
}

export function baseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1)
}

/** The path without its base name, home shortened, ending with its separator. */
export function dirPart(path: string): string {
  const sep = /^[A-Za-z]:\\/.test(path) || path.startsWith('\\\\') ? '\\' : '/'
  const dir = path.slice(0, path.length - baseName(path).length)
  const short = shortenHome(dir)
  return short.endsWith(sep) ? short : short + sep
}

/** Artwork colour 1 to 4 from a song id. */
export function artColour(id: string): number {
  let h = 0
  for (let i = 0; i < id.length; i++) h = (h * 31 + id.charCodeAt(i)) >>> 0
  return (h % 4) + 1
}

/** "0123abcd 4567ef01": the first 8 characters, a space, the next 8. */
export function splitDeviceId(id: string): string {
  return `${id.slice(0, 8)} ${id.slice(8, 16)}`
}

export interface Platform {
  isMac: boolean
}

export function platformOf(userAgent: string): Platform {
  return { isMac: userAgent.includes('Mac') }
}

/** "Ctrl+Z" or "⌘Z". */
export function shortcut(platform: Platform, key: string): string {
  return platform.isMac ? `⌘${key}` : `Ctrl+${key}`
}

export function computerName(platform: Platform): string {
  return platform.isMac ? 'this Mac' : 'this PC'
}
