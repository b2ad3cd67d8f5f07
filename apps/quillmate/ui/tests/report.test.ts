import { describe, expect, it, vi } from 'vitest'
import { failureText, logLines, reportBody, reportPreview, retryWords, sendReport, type Fetch } from '../src/lib/report'

const context = {
  arch: 'x86_64',
  context: { folders: [], phones: { connected: 0, error: null, meeting: 'offline' }, songs: 3, versions: 7 },
  log: 'line one\nline two\n',
  os: 'linux',
  osVersion: 'Debian GNU/Linux 12',
  vantryId: null,
  version: '0.1.5',
}

describe('the report body', () => {
  it('adds the trimmed message in key order and keeps the log', () => {
    const body = reportBody(context, '  It froze.\n', true)
    expect(Object.keys(body)).toEqual(['arch', 'context', 'log', 'message', 'os', 'osVersion', 'vantryId', 'version'])
    expect(body.message).toBe('It froze.')
    expect(body.log).toBe('line one\nline two\n')
    expect(reportPreview(body)).toBe(
      `${JSON.stringify({ ...body, log: undefined }, null, 2)}\n\nlog (last 2 lines):\nline one\nline two\n`,
    )
  })

  it('leaves the log key out when unticked, and the preview ends with "no log"', () => {
    const body = reportBody(context, 'It froze.', false)
    expect('log' in body).toBe(false)
    expect(reportPreview(body).endsWith('}\n\nno log')).toBe(true)
    expect(context.log).toBe('line one\nline two\n')
  })

  it.each([['', 0], ['one', 1], ['one\n', 1], ['one\ntwo', 2], ['\n\n', 2]])('a log of %j has %i lines', (log, n) => {
    expect(logLines(log)).toBe(n)
  })
})

describe('waiting times in words', () => {
  it.each([
    [120, '2 minutes'],
    [null, '60 minutes'],
    [5400, '2 hours'],
    [5340, '89 minutes'],
    [1, '1 minutes'],
    [61, '2 minutes'],
    [9000, '3 hours'],
  ])('%s s reads %s', (s, words) => {
    expect(retryWords(s)).toBe(words)
  })
})

function answer(status: number, body: string, headers: Record<string, string> = {}): Fetch {
  return vi.fn(async () => ({
    status,
    headers: { get: (n: string) => headers[n.toLowerCase()] ?? null },
    text: async () => body,
  }))
}

describe('sending a report', () => {
  it('posts compact JSON to the inbox path', async () => {
    const fetcher = answer(201, '{"id":"r-42"}')
    const body = reportBody(context, 'x', true)
    expect(await sendReport('https://reports.example/', body, fetcher)).toEqual({ ok: true, id: 'r-42' })
    expect(fetcher).toHaveBeenCalledWith('https://reports.example/v1/reports', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    })
  })

  it.each<[string, Fetch, unknown]>([
    ['429 with a header', answer(429, '{"error":"rate_limited","retryAfter":999}', { 'retry-after': '120' }), { ok: false, reason: 'rate_limited', retryAfter: 120 }],
    ['429 busy from the body', answer(429, '{"error":"busy","retryAfter":5400}'), { ok: false, reason: 'busy', retryAfter: 5400 }],
    ['429 with neither', answer(429, ''), { ok: false, reason: 'rate_limited', retryAfter: null }],
    ['429 with a zero and a word', answer(429, '{"retryAfter":"soon"}', { 'retry-after': '0' }), { ok: false, reason: 'rate_limited', retryAfter: null }],
    ['500 with a detail', answer(500, '{"detail":"message too long"}'), { ok: false, reason: 'rejected', detail: 'message too long' }],
    ['500 unreadable', answer(500, '<html>oops'), { ok: false, reason: 'rejected', detail: 'HTTP 500' }],
    ['201 without an id', answer(201, '{}'), { ok: false, reason: 'rejected', detail: 'HTTP 201' }],
    ['no answer at all', vi.fn(async () => { throw new TypeError('Failed to fetch') }), { ok: false, reason: 'offline' }],
  ])('%s', async (_, fetcher, outcome) => {
    expect(await sendReport('https://reports.example', {}, fetcher)).toEqual(outcome)
  })

  it.each<[Parameters<typeof failureText>[0], string]>([
    [{ ok: false, reason: 'rate_limited', retryAfter: 120 }, "You've sent a few reports already. Try again in 2 minutes."],
    [{ ok: false, reason: 'busy', retryAfter: null }, 'The report inbox is full for today. Try again in 60 minutes, or copy the report and send it another way.'],
    [{ ok: false, reason: 'offline' }, "Couldn't reach the report inbox. Check the internet connection, or copy the report and send it another way."],
    [{ ok: false, reason: 'rejected', detail: 'HTTP 500' }, "The report inbox didn't accept it (HTTP 500)."],
  ])('the banner for %j', (outcome, text) => {
    expect(failureText(outcome)).toBe(text)
  })
})
