// A comparison in the real application through its loopback test host: two
// exports of one song, listening copies made by the core, fetched, rewrapped,
// decoded and played by the page; and the updater held while it plays.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { closePage, openPage, pauseClock, screenshot } from './harness.mjs'
import { EXE, ipcRoute } from './app.mjs'
import { core as call } from './core.mjs'
import { makeMixes, startSuite, until } from './suite.mjs'

const SLOW = 300_000

let suite
let browser
let app
let song

describe('comparing in the application', { concurrency: false, skip: EXE ? false : 'QUILLMATE_EXE is not set' }, () => {
  before(async () => {
    suite = await startSuite('quillmate-cmp', makeMixes)
    app = suite.app
    browser = suite.browser
    // Both versions ready; put into one song if the grouping kept them apart.
    const s = await openPage(browser)
    await s.page.goto(`${app.url}index.html`)
    await call(s.page, 'add_folder', { path: suite.watch, skip: [] })
    let lib = await until('two ready versions', async () => {
      const l = await call(s.page, 'library')
      return l.songs.flatMap((x) => x.versions).filter((v) => v.ready).length === 2 ? l : null
    }, SLOW)
    if (lib.songs.length > 1) lib = await call(s.page, 'apply', { decision: { kind: 'merge', songIds: lib.songs.map((x) => x.id) } })
    song = lib.songs[0]
    await closePage(s)
  }, { timeout: SLOW })

  after(async () => {
    await suite?.stop()
  })

  /** Opens the song's comparison of both versions from the library; resolves once they are decoded. */
  async function openComparison(page) {
    await page.getByRole('option').first().click()
    await page.getByRole('button', { name: 'Compare…' }).click()
    const panel = page.getByRole('region', { name: 'Compare' })
    await panel.getByText('Compare · pick up to 3').waitFor()
    assert.equal(await panel.getByRole('checkbox', { checked: true }).count(), 2)
    await panel.getByRole('button', { name: 'Compare 2 versions' }).click()
    const state = panel.getByRole('status')
    await until('the versions decoded', async () => {
      const text = (await state.textContent())?.trim()
      if (text && /:/.test(text)) throw new Error(`the comparison failed: ${text}`)
      return text === 'Paused'
    }, 120_000)
    return { panel, state }
  }

  test('two versions decode and play together, switching on one playhead', { timeout: SLOW }, async () => {
    const { context, page, problems } = await openPage(browser)
    await page.goto(`${app.url}index.html`)
    const [a, b] = song.versions
    const { panel, state } = await openComparison(page)
    await screenshot(page, 'app-compare-ready')
    const keys = panel.getByRole('group', { name: 'Versions' }).getByRole('button')
    assert.equal(await keys.count(), 2)
    assert.match((await keys.nth(0).innerText()).replace(/\s+/g, ' '), new RegExp(`^A ${a.label} `))

    await panel.getByRole('button', { name: 'Play' }).click()
    await state.getByText('Playing').waitFor()
    const time = () => panel.locator('.qv-compare-time').innerText()
    const first = await time()
    await until('the playhead to move', async () => (await time()) !== first, 30_000)
    await page.keyboard.press('2')
    await until('B heard', async () => (await keys.nth(1).getAttribute('aria-pressed')) === 'true', 10_000)
    assert.equal(await panel.locator('.qv-compare-label').innerText(), b.label)
    const before = await time()
    await until('the playhead to move on B', async () => (await time()) !== before, 30_000)
    await page.keyboard.press(' ')
    await state.getByText('Paused').waitFor()
    await panel.getByRole('button', { name: 'Done comparing' }).click()
    await panel.waitFor({ state: 'detached' })
    await context.close()
    assert.deepEqual(problems, [])
  })

  test('Enter on "Compare 2 versions" leaves focus in the comparison', { timeout: SLOW }, async () => {
    const session = await openPage(browser)
    const { page } = session
    await page.goto(`${app.url}index.html`)
    await page.getByRole('option').first().click()
    await page.getByRole('button', { name: 'Compare…' }).click()
    const panel = page.getByRole('region', { name: 'Compare' })
    await panel.getByRole('button', { name: 'Compare 2 versions' }).focus()
    await page.keyboard.press('Enter')
    await panel.getByRole('button', { name: 'Done comparing' }).waitFor()
    assert.equal(await panel.evaluate((el) => el.contains(document.activeElement)), true,
      `focus is on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`)
    await closePage(session)
  })

  // The deck's play key, "Play newest" and a version row's play key, each
  // pressed from the keyboard during a looping comparison: the comparison
  // ends, and only the preview plays.
  for (const way of ['Play preview', 'Play newest', 'row']) {
    test(`the preview started with ${way} ends a playing comparison`, { timeout: SLOW }, async () => {
      const session = await openPage(browser)
      const { page } = session
      await page.goto(`${app.url}index.html`)
      const deck = page.getByRole('region', { name: 'Preview' })
      await page.getByRole('option').first().click()
      await page.getByRole('button', { name: 'Play newest' }).click()
      await deck.getByRole('status').getByText('Playing').waitFor({ timeout: 60_000 })
      await deck.getByRole('button', { name: 'Pause preview' }).click()
      await deck.getByRole('status').getByText('Paused').waitFor()

      const { panel, state } = await openComparison(page)
      await panel.getByRole('button', { name: 'Play' }).click()
      await page.keyboard.press('l')
      await state.getByText(/^Looping bars? /).waitFor()
      const key = way === 'row'
        ? page.locator('.qv-version').nth(1).locator('[data-play]')
        : page.getByRole('button', { name: way, exact: true })
      await key.focus()
      await page.keyboard.press('Enter')
      await panel.waitFor({ state: 'detached', timeout: 10_000 })
      await deck.getByRole('status').getByText('Playing').waitFor({ timeout: 60_000 })
      await closePage(session)
    })
  }

  test('an update found while a comparison plays waits until the comparison is done', { timeout: SLOW }, async () => {
    // The shell's updater, scripted: the check at start answers once the comparison plays,
    // with an update; the machine is idle.
    let release
    const found = new Promise((r) => (release = r))
    const calls = []
    const session = await openPage(browser)
    const { page } = session
    session.sent = []
    await page.routeWebSocket(/\/ipc$/, ipcRoute(session, (msg) => {
      if (!/^plugin:(updater|process)\||^system_idle_seconds$/.test(msg.cmd)) return undefined
      calls.push(msg.cmd)
      if (msg.cmd === 'plugin:updater|check') return found
      return { ok: msg.cmd === 'system_idle_seconds' ? 900 : null }
    }))
    await page.clock.install()
    await page.goto(`${app.url}index.html`)
    await until('the check at start', async () => calls.includes('plugin:updater|check'), 30_000)
    const { panel, state } = await openComparison(page)
    await panel.getByRole('button', { name: 'Play' }).click()
    await state.getByText('Playing').waitFor()
    // Looping a bar keeps it playing however long the wait.
    await page.keyboard.press('l')
    await state.getByText(/^Looping bars? /).waitFor()

    // Found and downloaded within the start's 3 minutes, then the idle checks every minute.
    release({ ok: { rid: 1, version: '9.9.9', currentVersion: '0.1.0', notes: null, published: null } })
    await page.getByRole('button', { name: 'Restart to update to 9.9.9' }).waitFor()
    await pauseClock(page)
    await page.clock.runFor(5 * 60_000)
    assert.equal(await panel.getByRole('button', { name: 'Pause' }).count(), 1, 'still playing')
    assert.equal(calls.includes('plugin:updater|install'), false, 'never while a comparison plays')

    await page.keyboard.press(' ')
    await panel.getByRole('button', { name: 'Play' }).waitFor()
    await panel.getByRole('button', { name: 'Done comparing' }).click()
    await panel.waitFor({ state: 'detached' })
    await page.clock.runFor(60_000)
    await until('the install', async () => calls.includes('plugin:process|restart'), 30_000)
    assert.deepEqual(calls.filter((c) => /install|restart/.test(c)), ['plugin:updater|install', 'plugin:process|restart'])
    await closePage(session)
  })
})
