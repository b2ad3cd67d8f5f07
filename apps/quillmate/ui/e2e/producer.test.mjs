// The whole producer path on generated exports against the real application,
// with a screenshot of every view and sheet at the largest and the smallest
// window, and nothing reaching out of the window at either.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { closePage, openPage, overflowing, screenshot } from './harness.mjs'
import { EXE, ipcRoute, writeFile } from './app.mjs'
import { coreUntil } from './core.mjs'
import { silence, songSamples, writeWav } from './exports.mjs'
import { startSuite } from './suite.mjs'

const FIRST_PASS = 600_000
const SLOW = 300_000
const SIZES = [[1280, 820], [960, 640]]

const SONGS = [
  { dir: 'Night Drive', seed: 11, bpm: 92, files: [['Night Drive v1.wav', {}], ['Night Drive v2 rough mix.wav', { bright: 1, gain: 0.7 }], ['Night Drive MASTER.wav', { gain: 1, pad: 1, tail: 2 }]] },
  { dir: 'Harbour Lights', seed: 29, bpm: 124, files: [['Harbour Lights demo.wav', { drums: 0.6 }], ['Harbour Lights final.wav', { gain: 1, pad: 0.8 }]] },
]

describe('the producer path', { concurrency: false, skip: EXE ? false : 'QUILLMATE_EXE is not set' }, () => {
  let suite
  before(async () => {
    suite = await startSuite('quillmate-ui-tour', async (folder) => {
      for (const s of SONGS) for (const [name, mix] of s.files) await writeWav(join(folder, s.dir, name), songSamples(s, mix))
      await writeWav(join(folder, 'bounce muted.wav'), silence(24))
      // A FLAC signature with garbage after it: taken for audio, refused by FFmpeg, a problem file.
      await writeFile(join(folder, 'broken take.flac'), Buffer.concat([Buffer.from('fLaC'), Buffer.alloc(5000, 0x5a)]))
    })
  }, { timeout: SLOW })
  after(async () => suite?.stop())

  async function open(width, height) {
    const session = await openPage(suite.browser, { width, height, colorScheme: 'light' })
    session.sent = []
    await session.page.routeWebSocket(/\/ipc$/, ipcRoute(session))
    await session.page.goto(`${suite.app.url}index.html`)
    return session
  }

  async function shot(page, name, [w, h]) {
    await page.waitForTimeout(200)
    await screenshot(page, `tour-${name}-${w}x${h}`)
    assert.deepEqual(await overflowing(page), [], `${name} at ${w} × ${h}`)
  }

  test('first run: the folder added and listened to', { timeout: FIRST_PASS + 60_000 }, async () => {
    const s = await open(...SIZES[0])
    const { page } = s
    await page.getByRole('heading', { name: 'Point me at your exports' }).waitFor()
    await shot(page, 'first-run-empty', SIZES[0])
    await suite.app.answerDialog([suite.watch])
    await page.getByRole('button', { name: 'Add a folder' }).click()
    await page.getByRole('dialog').getByRole('button', { name: 'Watch this folder' }).waitFor()
    await shot(page, 'subfolders', SIZES[0])
    await page.getByRole('dialog').getByRole('button', { name: 'Watch this folder' }).click()
    await page.getByRole('button', { name: 'Open the library' }).waitFor()
    await shot(page, 'first-run-listening', SIZES[0])
    await coreUntil(page, 'library', (l) => l.songs.length === 2 && l.songs.every((x) => x.versions.every((v) => v.ready)), { timeoutMs: FIRST_PASS })
    await closePage(s)
  })

  for (const size of SIZES) {
    test(`every view at ${size[0]} × ${size[1]}`, { timeout: SLOW }, async () => {
      const s = await open(...size)
      const { page } = s
      const strip = page.locator('footer')
      await strip.getByText('Watching 1 folder').waitFor({ timeout: 60_000 })
      // No phone paired: the strip says nothing of the phone link.
      assert.equal(await strip.getByText(/Phones can't connect|meeting point/).count(), 0)
      await page.getByRole('option', { name: /Night Drive/ }).click()
      await page.locator('.qv-song').getByText('Versions · 3').waitFor()
      await shot(page, 'library', size)

      await page.getByRole('button', { name: 'Compare…' }).click()
      await shot(page, 'compare-pick', size)
      await page.getByRole('region', { name: 'Compare' }).getByRole('button', { name: /^Compare \d versions$/ }).click()
      await page.getByRole('region', { name: 'Compare' }).getByRole('button', { name: 'Play' }).waitFor()
      await page.waitForFunction(() => !document.querySelector('.qv-compare button.primary')?.disabled, null, { timeout: 120_000 })
      await shot(page, 'compare-open', size)
      await page.getByRole('button', { name: 'Done comparing' }).click()

      await page.getByRole('button', { name: 'Rename' }).click()
      await shot(page, 'rename', size)
      await page.keyboard.press('Escape')
      await page.getByRole('button', { name: 'Merge with…' }).click()
      await shot(page, 'merge', size)
      await page.keyboard.press('Escape')

      await page.getByRole('button', { name: /^Check these/ }).click()
      await shot(page, 'check', size)
      await page.getByRole('button', { name: /^Set aside/ }).click()
      await page.getByText(/silent|Silent/).first().waitFor()
      await shot(page, 'set-aside', size)
      await page.getByRole('button', { name: /^Folders/ }).click()
      await shot(page, 'folders', size)

      await strip.getByRole('button', { name: '1 problem file' }).click()
      const problems = page.getByRole('dialog')
      await problems.getByText('broken take.flac', { exact: true }).waitFor()
      assert.doesNotMatch(await problems.innerText(), /@ 0x|ffmpeg exited|Invalid data/)
      await shot(page, 'problems', size)
      await page.keyboard.press('Escape')

      // The meeting point here is a closed port: pairing can't work, and the sheet says so.
      await page.getByRole('button', { name: 'Pair a phone' }).click()
      await page.getByRole('dialog').getByText("Phones can't reach this computer right now.").waitFor({ timeout: 60_000 })
      await strip.getByRole('button', { name: /Phones can't connect|Connecting to the meeting point/, includeHidden: true }).waitFor()
      await shot(page, 'pairing', size)
      await page.keyboard.press('Escape')

      await page.getByRole('button', { name: 'Report a problem' }).click()
      const report = page.getByRole('dialog')
      await report.getByRole('button', { name: "Show exactly what's sent" }).click()
      await report.getByRole('region', { name: 'The report as it will be sent' }).waitFor()
      await shot(page, 'report', size)
      await page.keyboard.press('Escape')
      await closePage(s)
    })
  }
})
