// Updates and the problem report against the real application through its
// loopback test host. The report inbox is a loopback server that the page
// reaches at the build's endpoint address; the shell's updater is scripted
// through the command socket, so nothing leaves loopback.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { closePage, openPage, pauseClock } from './harness.mjs'
import { EXE, ipcRoute } from './app.mjs'
import { startSuite } from './suite.mjs'

const SLOW = 180_000
const ENDPOINT = (process.env.QUILLMATE_REPORT_ENDPOINT || 'https://reports.dornwick-vantry.net').replace(/\/+$/, '')

let suite
let browser
let app
let watch
let inbox

/** The report inbox's stand-in: answers what the test queued, keeps what it got. */
async function startInbox() {
  const got = []
  let next = { status: 201, body: { id: 'r-1' } }
  const cors = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'Content-Type', 'Access-Control-Expose-Headers': 'Retry-After' }
  const server = createServer((req, res) => {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...cors, 'Access-Control-Allow-Methods': 'POST' }).end()
      return
    }
    let body = ''
    req.on('data', (d) => (body += d))
    req.on('end', () => {
      got.push({ method: req.method, url: req.url, type: req.headers['content-type'], body })
      res.writeHead(next.status, { ...cors, 'Content-Type': 'application/json', ...(next.headers ?? {}) })
      res.end(typeof next.body === 'string' ? next.body : JSON.stringify(next.body))
    })
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    got,
    answer: (a) => (next = a),
    stop: () => new Promise((r) => server.close(r)),
  }
}

/** A page on the application; `updater` answers the updater's commands, `inboxUrl` is where reports go. */
async function open({ updater = () => ({ ok: null }), clock = false, seen = null, inboxUrl = () => inbox.url } = {}) {
  const session = await openPage(browser)
  const { page, context } = session
  session.sent = []
  session.console = []
  page.on('console', (m) => session.console.push(m.text()))
  if (seen) await context.addInitScript((v) => localStorage.setItem('qv.version-seen', v), seen)
  await page.routeWebSocket(/\/ipc$/, ipcRoute(session, (msg) => {
    if (/^plugin:(updater|process)\||^system_idle_seconds$/.test(msg.cmd)) return updater(msg)
    return undefined
  }))
  await page.route(`${ENDPOINT}/v1/reports`, async (route) => {
    try {
      const res = await route.fetch({ url: `${inboxUrl()}/v1/reports` })
      await route.fulfill({ response: res })
    } catch {
      await route.abort('connectionrefused')
    }
  })
  if (clock) await page.clock.install()
  await page.goto(`${app.url}index.html`)
  return session
}

const cmds = (s, name) => s.sent.filter((m) => m.cmd === name)

describe('the shell', { concurrency: false, skip: EXE ? false : 'QUILLMATE_EXE is not set' }, () => {
  before(async () => {
    suite = await startSuite('quillmate-ui-shell')
    app = suite.app
    browser = suite.browser
    watch = suite.watch
    inbox = await startInbox()
    // A watched (empty) folder, so that every page opens on the main frame.
    const s = await open()
    await s.page.getByRole('heading', { name: 'Point me at your exports' }).waitFor()
    await app.answerDialog([watch])
    await s.page.getByRole('button', { name: 'Add a folder' }).click()
    await s.page.getByRole('button', { name: 'Watch this folder' }).click()
    await s.page.getByRole('button', { name: 'Open the library' }).click()
    await s.page.locator('.qv-state', { hasText: 'Watching 1 folder' }).waitFor({ timeout: SLOW })
    await closePage(s)
  }, { timeout: SLOW })

  after(async () => {
    await suite?.stop()
    await inbox?.stop()
  })

  describe('problem report', () => {
    async function sheet(message = 'It froze while scanning.') {
      const s = await open()
      const { page } = s
      await page.getByRole('button', { name: 'Report a problem' }).click()
      const dialog = page.getByRole('dialog')
      await dialog.getByText(/^\d+ lines$/).waitFor()
      await dialog.getByLabel('What happened').fill(message)
      return { s, page, dialog }
    }

    test('201: sent as compact JSON, the sheet closes with the report id', async () => {
      inbox.answer({ status: 201, body: { id: 'r-20260316-7' } })
      const { s, page, dialog } = await sheet('  It froze while scanning.  ')
      await dialog.getByRole('button', { name: 'Show exactly what\'s sent' }).click()
      const preview = await dialog.locator('pre').innerText()
      assert.match(preview, /"message": "It froze while scanning\."/)
      assert.match(preview, /\n\nlog \(last \d+ lines\):\n/)
      const before = inbox.got.length
      await dialog.getByRole('button', { name: 'Send report' }).click()
      await page.getByText('Sent. Thanks, that helps. Report r-20260316-7.').waitFor()
      assert.equal(await page.getByRole('dialog').count(), 0)
      const got = inbox.got.slice(before)
      assert.equal(got.length, 1)
      assert.deepEqual([got[0].method, got[0].url, got[0].type], ['POST', '/v1/reports', 'application/json'])
      const body = JSON.parse(got[0].body)
      assert.equal(got[0].body, JSON.stringify(body), 'compact JSON')
      assert.equal(body.message, 'It froze while scanning.')
      assert.equal(typeof body.log, 'string')
      assert.equal(body.os, 'linux')
      assert.deepEqual(Object.keys(body), [...Object.keys(body)].sort())
      await closePage(s)
    })

    const failures = [
      ['429 with Retry-After', { status: 429, headers: { 'Retry-After': '120' }, body: { error: 'rate_limited' } },
        "You've sent a few reports already. Try again in 2 minutes."],
      ['429 busy without Retry-After', { status: 429, body: { error: 'busy' } },
        'The report inbox is full for today. Try again in 60 minutes, or copy the report and send it another way.'],
      ['429 with retryAfter in the answer', { status: 429, body: { retryAfter: 5400 } },
        "You've sent a few reports already. Try again in 2 hours."],
      ['500', { status: 500, body: 'Internal Server Error' }, "The report inbox didn't accept it (HTTP 500)."],
    ]
    for (const [name, answer, text] of failures) {
      test(`${name}: the banner, and the report stays to be copied`, async () => {
        inbox.answer(answer)
        const { s, dialog } = await sheet()
        await dialog.getByRole('checkbox').uncheck()
        const before = inbox.got.length
        await dialog.getByRole('button', { name: 'Send report' }).click()
        await dialog.getByText(text).waitFor()
        assert.equal('log' in JSON.parse(inbox.got[before].body), false, 'an unticked log is not sent')
        assert.equal(await dialog.getByLabel('What happened').inputValue(), 'It froze while scanning.')
        await dialog.getByRole('button', { name: 'Copy report' }).waitFor()
        await closePage(s)
      })
    }

    test('no server: offline, and a message of spaces cannot be sent', async () => {
      const closed = await startInbox()
      const url = closed.url
      await closed.stop()
      const s = await open({ inboxUrl: () => url })
      const { page } = s
      await page.getByRole('button', { name: 'Report a problem' }).click()
      const dialog = page.getByRole('dialog')
      await dialog.getByText(/^\d+ lines$/).waitFor()
      await dialog.getByLabel('What happened').fill('   ')
      assert.ok(await dialog.getByRole('button', { name: 'Send report' }).isDisabled())
      await dialog.getByLabel('What happened').fill('No network here.')
      await dialog.getByRole('button', { name: 'Send report' }).click()
      await dialog.getByText("Couldn't reach the report inbox. Check the internet connection, or copy the report and send it another way.").waitFor()
      await closePage(s)
    })
  })

  describe('updates', () => {
    /** A scripted updater: an update `version` once `found()` says so. */
    function updater({ found = () => true, idle = 900, fail = null } = {}) {
      const calls = []
      return {
        calls,
        answer: (msg) => {
          calls.push(msg.cmd)
          switch (msg.cmd) {
            case 'plugin:updater|check':
              if (fail) return { err: fail }
              return { ok: found() ? { rid: 1, version: '9.9.9', currentVersion: '0.1.0', notes: null, published: null } : null }
            case 'system_idle_seconds':
              return { ok: idle }
            default:
              return { ok: null }
          }
        },
      }
    }

    test('found at start with nothing going on: downloaded, installed and restarted at once', async () => {
      const u = updater()
      const s = await open({ updater: u.answer })
      await waitFor(() => u.calls.includes('plugin:process|restart'))
      assert.deepEqual(u.calls.filter((c) => c.startsWith('plugin:')), [
        'plugin:updater|check', 'plugin:updater|download', 'plugin:updater|install', 'plugin:process|restart',
      ])
      await s.page.getByRole('button', { name: 'Updating…' }).waitFor()
      await closePage(s)
    })

    test('found later: waits while a sheet is open, installs once the machine is idle', async () => {
      let out = false
      const u = updater({ found: () => out })
      const s = await open({ updater: u.answer, clock: true })
      const { page } = s
      await page.locator('.qv-statusbar').getByText(/^v\d/).waitFor()
      await waitFor(() => u.calls.includes('plugin:updater|check'))
      out = true
      await pauseClock(page)
      await page.clock.runFor(10 * 60_000)
      assert.equal(cmds(s, 'plugin:updater|check').length, 1, 'one check at start, the next after 4 hours')

      await page.getByRole('button', { name: 'Report a problem' }).click()
      await page.getByRole('dialog').waitFor()
      await page.clock.runFor(4 * 3_600_000)
      await page.getByRole('button', { name: 'Restart to update to 9.9.9' }).waitFor()
      await page.clock.runFor(5 * 60_000)
      assert.equal(u.calls.includes('plugin:updater|install'), false, 'never while a sheet is open')

      await page.keyboard.press('Escape')
      await page.getByRole('dialog').waitFor({ state: 'detached' })
      await page.clock.runFor(60_000)
      await waitFor(() => u.calls.includes('plugin:process|restart'))
      assert.equal(u.calls.filter((c) => c === 'plugin:updater|install').length, 1)
      await closePage(s)
    })

    test('a failed check is logged, and the strip keeps the version', async () => {
      const u = updater({ fail: 'the updater is not available' })
      const s = await open({ updater: u.answer, seen: '0.0.9' })
      const { page } = s
      await page.locator('.qv-toast').getByText(/^Velmaro Vantry updated to \d+\.\d+\.\d+\.$/).waitFor()
      await waitFor(() => s.console.some((t) => t.startsWith('update check failed')))
      await page.locator('.qv-statusbar').getByText(/^v\d/).waitFor()
      assert.equal(await page.getByRole('button', { name: /Restart to update/ }).count(), 0)
      assert.deepEqual(u.calls.filter((c) => c.startsWith('plugin:')), ['plugin:updater|check'])
      await closePage(s)
    })
  })
})

async function waitFor(condition, ms = 30_000) {
  const end = Date.now() + ms
  while (!condition()) {
    if (Date.now() > end) throw new Error('condition not met in time')
    await new Promise((r) => setTimeout(r, 50))
  }
}
