// The page against the real application through its loopback test host, with
// exports made by FFmpeg in a real watch folder.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { rm, utimes } from 'node:fs/promises'
import { closePage, openPage, overflowing, pauseClock, screenshot } from './harness.mjs'
import { EXE, ipcRoute, makeExport, writeFile } from './app.mjs'
import { startSuite } from './suite.mjs'

const SLOW = 180_000
const MARKUP = '<img src=x onerror="window.__pwned=1">'
const EVENTS = ['library-changed', 'pair-request', 'pairing-done', 'pairing-ended', 'peer-status-changed', 'phones-changed', 'status-changed']

let suite
let browser
let app
let watch

/** A page on the application; every command and event frame is kept. */
async function open(options = {}) {
  const session = await openPage(browser, options)
  const { page } = session
  session.sent = []
  await page.routeWebSocket(/\/ipc$/, ipcRoute(session, options.intercept))
  if (options.clock) await page.clock.install()
  await page.goto(`${app.url}index.html`)
  return session
}

const literally = (text) => new RegExp(text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))
const listened = (sent) => sent.filter((m) => m.cmd === 'plugin:event|listen').map((m) => m.args.event).sort()

describe('the application', { concurrency: false, skip: EXE ? false : 'QUILLMATE_EXE is not set' }, () => {
  before(async () => {
    suite = await startSuite('quillmate-ui', async (folder) => {
      await Promise.all([
        makeExport(join(folder, 'Night Drive master.wav'), 'sine=frequency=220'),
        makeExport(join(folder, `${MARKUP}.wav`), 'anoisesrc=color=pink:seed=3'),
      ])
      // A FLAC signature with garbage after it: taken for audio, refused by FFmpeg, a problem file.
      const broken = join(folder, 'broken take.flac')
      await writeFile(broken, Buffer.concat([Buffer.from('fLaC'), Buffer.alloc(5000, 0x5a)]))
      await utimes(broken, 1_700_000_000, 1_700_000_000)
    })
    app = suite.app
    browser = suite.browser
    watch = suite.watch
  }, { timeout: SLOW })

  after(async () => {
    await suite?.stop()
  })

  test('first run to the main frame, the status strip following the scan', { timeout: SLOW }, async () => {
    const s = await open()
    const { page } = s
    await page.getByRole('heading', { name: 'Point me at your exports' }).waitFor()
    await app.answerDialog([watch])
    await page.getByRole('button', { name: 'Add a folder' }).click()
    await page.getByRole('dialog').getByText('No subfolders. Velmaro watches the audio files in this folder.').waitFor()
    await page.getByRole('button', { name: 'Watch this folder' }).click()
    await page.getByRole('button', { name: 'Open the library' }).waitFor()
    await screenshot(page, 'app-first-run-1280x820')
    await page.getByRole('button', { name: 'Open the library' }).click()

    // Every state the strip shows from here on, and every state shown with "Up to date.".
    await page.evaluate(() => {
      window.__states = []
      window.__upToDate = []
      const note = () => {
        const t = document.querySelector('.qv-state')?.textContent
        if (t && window.__states.at(-1) !== t) window.__states.push(t)
        if (t && document.querySelector('.qv-statusbar')?.textContent.includes('Up to date.')) window.__upToDate.push(t)
      }
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true })
      note()
    })
    await page.getByRole('option').first().waitFor({ timeout: SLOW })
    await page.getByText('1 problem file').waitFor({ timeout: SLOW })
    await page.locator('.qv-state', { hasText: 'Watching 1 folder' }).waitFor({ timeout: SLOW })
    await page.getByText(/^Up to date\. Last scan /).waitFor()

    // A new export: the strip goes through the work and back to watching.
    await page.evaluate(() => (window.__states = []))
    await makeExport(join(watch, 'Harbour Lights rough.wav'), 'aevalsrc=sin(2*PI*660*t)*lt(mod(t\\,0.5)\\,0.1)')
    await page.getByText('Harbour Lights', { exact: false }).first().waitFor({ timeout: SLOW })
    await page.locator('.qv-state', { hasText: 'Watching 1 folder' }).waitFor({ timeout: SLOW })
    const states = await page.evaluate(() => window.__states)
    assert.ok(states.some((t) => /^Processing \d+ of \d+$/.test(t) || t === 'Scanning folders'), states.join(' | '))
    assert.equal(states.at(-1), 'Watching 1 folder')
    // Only a watching strip is up to date.
    assert.deepEqual([...new Set(await page.evaluate(() => window.__upToDate))], ['Watching 1 folder'])
    assert.deepEqual(listened(s.sent), EVENTS)
    await closePage(s)
  })

  test('a file name with markup shows as text and runs nothing', async () => {
    const s = await open()
    const { page } = s
    await page.getByRole('option').first().waitFor()
    await page.getByText('<img src=x onerror=', { exact: false }).first().waitFor()
    assert.equal(await page.locator('img').count(), 0)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    await closePage(s)
  })

  test('a sheet keeps focus inside and gives it back', async () => {
    const s = await open()
    const { page } = s
    const opener = page.getByRole('button', { name: '1 problem file' })
    await opener.focus()
    await page.keyboard.press('Enter')
    const dialog = page.getByRole('dialog')
    await dialog.getByText('broken take.flac', { exact: true }).waitFor()
    // What happened in plain words; FFmpeg's own lines stay in the log.
    await dialog.getByText(/FFmpeg can't read this as audio|damaged or cut short/).waitFor()
    assert.doesNotMatch(await dialog.innerText(), /@ 0x|ffmpeg exited|Invalid data/)
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Close')
    for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key)
      assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)), `focus left the sheet on ${key}`)
    }
    await page.keyboard.press('Control+f')
    assert.notEqual(await page.evaluate(() => document.activeElement?.id), 'qv-search')
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    await page.waitForFunction(() => document.activeElement?.textContent?.trim() === '1 problem file')
    await closePage(s)
  })

  test('shortcuts, a decision\'s toast with its timer, and Ctrl+Z', async () => {
    const s = await open({ clock: true })
    const { page } = s
    await page.getByRole('button', { name: /^Folders/ }).click()
    await page.keyboard.press('Control+f')
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'qv-search')
    const all = await page.getByRole('option').count()
    await page.keyboard.type('drive master')
    await page.waitForFunction((n) => document.querySelectorAll('[role="option"]').length < n, all)
    const name = (await page.getByRole('option').first().locator('.qv-song-name').innerText()).trim()
    await page.keyboard.press('Escape')
    assert.equal(await page.getByPlaceholder('Songs, versions, file names').inputValue(), '')

    await page.getByRole('option', { name: literally(name) }).focus()
    await page.keyboard.press('Shift+F10')
    await page.getByRole('menuitem', { name: 'Rename…' }).waitFor()
    await page.keyboard.press('Enter')
    await page.getByLabel('Song name').fill('Midnight Drive')
    await page.keyboard.press('Enter')
    const toast = page.locator('.qv-toast')
    await toast.getByText(`Renamed ${name} to Midnight Drive.`).waitFor()
    await page.getByRole('option', { name: /Midnight Drive/ }).waitFor()

    const lead = await pauseClock(page)
    await page.clock.runFor(6500 - lead)
    assert.ok(await toast.isVisible(), 'a toast with undo still shows after 6.5 s')
    await page.getByPlaceholder('Songs, versions, file names').focus()
    await page.keyboard.press('Control+z')
    assert.ok(await toast.getByText(`Renamed ${name} to Midnight Drive.`).isVisible(), 'Ctrl+Z in the search field undoes nothing')
    await page.getByRole('option', { name: /Midnight Drive/ }).focus()
    await page.keyboard.press('Control+z')
    await toast.getByText('Undone.').waitFor()
    await page.getByRole('option', { name: literally(name) }).waitFor()
    await page.clock.runFor(4000)
    assert.ok(await toast.isVisible(), 'the new toast restarted the timer')
    await page.clock.runFor(1500)
    await toast.waitFor({ state: 'detached' })
    await closePage(s)
  })

  test('"Try again" after a failed start, without a second subscription', async () => {
    let failed = false
    const s = await open({
      intercept: (msg) => {
        if (msg.cmd !== 'folders' || failed) return undefined
        failed = true
        return { err: 'opening library.sqlite3: database is locked' }
      },
    })
    const { page } = s
    await page.getByRole('heading', { name: "Velmaro Vantry didn't start." }).waitFor()
    await page.getByText('opening library.sqlite3: database is locked').waitFor()
    await screenshot(page, 'app-start-failed-1280x820')
    await page.getByRole('button', { name: 'Try again' }).click()
    await page.getByRole('option').first().waitFor()
    assert.deepEqual(listened(s.sent), EVENTS)
    await closePage(s)
  })

  test('a WAV still being written: the strip says it waits, not that all is up to date', { timeout: SLOW }, async () => {
    const s = await open()
    const { page } = s
    const strip = page.locator('footer')
    await strip.getByText(/^Up to date\. Last scan /).waitFor({ timeout: SLOW })
    // Its data chunk promises 10 s of audio and holds 1 s: the scan waits for the rest.
    const header = Buffer.alloc(44)
    header.write('RIFF', 0); header.writeUInt32LE(36 + 1_764_000, 4); header.write('WAVEfmt ', 8); header.writeUInt32LE(16, 16)
    header.writeUInt16LE(1, 20); header.writeUInt16LE(2, 22); header.writeUInt32LE(44100, 24); header.writeUInt32LE(176400, 28)
    header.writeUInt16LE(4, 32); header.writeUInt16LE(16, 34); header.write('data', 36); header.writeUInt32LE(1_764_000, 40)
    const half = join(watch, 'Half bounce.wav')
    await writeFile(half, Buffer.concat([header, Buffer.alloc(176_400)]))
    await strip.getByText(/^Waiting for exports to finish\.( Last scan .+\.)?$/).waitFor({ timeout: 60_000 })
    assert.equal(await strip.getByText('Up to date.', { exact: false }).count(), 0)
    await rm(half)
    await strip.getByText(/^Up to date\. Last scan /).waitFor({ timeout: 60_000 })
    await closePage(s)
  })

  for (const [width, height] of [[1280, 820], [960, 640]]) {
    test(`${width}x${height}: the main frame fits`, async () => {
      const s = await open({ width, height, colorScheme: width === 960 ? 'light' : 'dark' })
      const { page } = s
      await page.getByRole('option').first().waitFor()
      await page.getByRole('option').first().click()
      await page.locator('.qv-song-head').waitFor()
      await screenshot(page, `app-library-${width}x${height}`)
      assert.deepEqual(await overflowing(page), [])
      await page.getByRole('button', { name: /^Folders/ }).click()
      await page.getByRole('heading', { name: 'Folders' }).waitFor()
      await screenshot(page, `app-folders-${width}x${height}`)
      assert.deepEqual(await overflowing(page), [])
      await closePage(s)
    })
  }
})

