// The problem report: its body, what the sheet shows of it, the POST to the
// report inbox and the words for each way that can go.

export type ReportContext = Record<string, unknown>

export const MESSAGE_MAX = 4000
export const REPORT_PATH = '/v1/reports'

/** The context with the trimmed message, without the log when it is left out; keys in byte order. */
export function reportBody(context: ReportContext, message: string, includeLog: boolean): Record<string, unknown> {
  const all: Record<string, unknown> = { ...context, message: message.trim() }
  if (!includeLog) delete all.log
  const out: Record<string, unknown> = {}
  for (const key of Object.keys(all).sort(byteOrder)) out[key] = all[key]
  return out
}

function byteOrder(a: string, b: string): number {
  const ea = new TextEncoder().encode(a)
  const eb = new TextEncoder().encode(b)
  for (let i = 0; i < Math.min(ea.length, eb.length); i++) if (ea[i] !== eb[i]) return ea[i]! - eb[i]!
  return ea.length - eb.length
}

export function logText(context: ReportContext | null): string {
  return typeof context?.log === 'string' ? context.log : ''
}

/** Lines of the log text; none for an empty log. */
export function logLines(log: string): number {
  if (log === '') return 0
  const lines = log.split('\n')
  return log.endsWith('\n') ? lines.length - 1 : lines.length
}

/** "The report as it will be sent": the body without the log, then the log or "no log". */
export function reportPreview(body: Record<string, unknown>): string {
  const { log, ...rest } = body
  const head = JSON.stringify(rest, null, 2)
  if (typeof log !== 'string') return `${head}\n\nno log`
  return `${head}\n\nlog (last ${logLines(log)} lines):\n${log}`
}

export function osName(os: unknown): string {
  if (os === 'windows') return 'Windows'
  if (os === 'macos') return 'macOS'
  return 'Linux'
}

export type ReportOutcome =
  | { ok: true; id: string }
  | { ok: false; reason: 'offline' }
  | { ok: false; reason: 'busy' | 'rate_limited'; retryAfter: number | null }
  | { ok: false; reason: 'rejected'; detail: string }

/** A Retry-After in seconds, or null when it is missing, 0 or not a number. */
function seconds(v: unknown): number | null {
  if (v === null || v === undefined || v === '') return null
  const n = Number(v)
  return Number.isFinite(n) && n > 0 ? n : null
}

export type Fetch = (url: string, init: { method: string; headers: Record<string, string>; body: string }) => Promise<{
  status: number
  headers: { get(name: string): string | null }
  text(): Promise<string>
}>

export async function sendReport(endpoint: string, body: Record<string, unknown>, fetcher: Fetch): Promise<ReportOutcome> {
  let res: Awaited<ReturnType<Fetch>>
  try {
    res = await fetcher(reportUrl(endpoint), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    })
  } catch {
    return { ok: false, reason: 'offline' }
  }
  let answer: Record<string, unknown> = {}
  try {
    const parsed: unknown = JSON.parse(await res.text())
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) answer = parsed as Record<string, unknown>
  } catch {
    // An unreadable answer counts as an empty one.
  }
  if (res.status === 201 && typeof answer.id === 'string') return { ok: true, id: answer.id }
  if (res.status === 429) {
    const header = seconds(res.headers.get('Retry-After'))
    return {
      ok: false,
      reason: answer.error === 'busy' ? 'busy' : 'rate_limited',
      retryAfter: header ?? seconds(answer.retryAfter),
    }
  }
  return { ok: false, reason: 'rejected', detail: typeof answer.detail === 'string' ? answer.detail : `HTTP ${res.status}` }
}

export function reportUrl(endpoint: string): string {
  return endpoint.replace(/\/+$/, '') + REPORT_PATH
}

/** How long to wait, in words; an hour when the inbox didn't say. */
export function retryWords(retryAfter: number | null): string {
  const minutes = Math.max(1, Math.ceil((retryAfter ?? 3600) / 60))
  if (minutes >= 90) return `${Math.round(minutes / 60)} hours`
  return `${minutes} minutes`
}

export function failureText(outcome: Exclude<ReportOutcome, { ok: true }>): string {
  switch (outcome.reason) {
    case 'rate_limited':
      return `You've sent a few reports already. Try again in ${retryWords(outcome.retryAfter)}.`
    case 'busy':
      return `The report inbox is full for today. Try again in ${retryWords(outcome.retryAfter)}, or copy the report and send it another way.`
    case 'offline':
      return "Couldn't reach the report inbox. Check the internet connection, or copy the report and send it another way."
    case 'rejected':
      return `The report inbox didn't accept it (${outcome.detail}).`
  }
}
