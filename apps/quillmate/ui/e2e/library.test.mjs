// A producer's day against the real application: the folder added through the
// dialog, songs grouped by the real core from real exports, a version played,
// fixes made and undone, a subfolder left out and the folder removed. Every
// step checks the library the core answers, and the watch folder's files are
// the same bytes at the end.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { readdir, readFile } from 'node:fs/promises'
import { join, relative } from 'node:path'
import { openPage, screenshot } from './harness.mjs'
import { EXE } from './app.mjs'
import { core, coreUntil, grouping } from './core.mjs'
import { silence, songSamples, writeWav } from './exports.mjs'
import { startSuite } from './suite.mjs'

const SLOW = 300_000
// The first pass runs the real core and FFmpeg over every export: on a busy
// machine with a sanitizer build that alone can take minutes.
const FIRST_PASS = 600_000

// Songs, each bounced in a few mixes; names as a DAW and a producer leave them.
const SONGS = [
  { dir: 'Night Drive', seed: 11, bpm: 92, files: [['Night Drive v1.wav', {}], ['Night Drive v2 rough mix.wav', { bright: 1, gain: 0.7 }], ['Night Drive MASTER.wav', { gain: 1, pad: 1, tail: 2 }]] },
  { dir: 'Harbour Lights', seed: 29, bpm: 124, files: [['Harbour Lights demo.wav', { drums: 0.6 }], ['Harbour Lights mix 2.wav', { bright: 0.6 }], ['Harbour Lights final.wav', { gain: 1, pad: 0.8 }]] },
  { dir: 'Ember', seed: 47, bpm: 140, files: [['ember idea.wav', {}], ['ember vox up.wav', { pad: 1.2 }]] },
  { dir: 'Stems', seed: 83, bpm: 100, files: [['kite drums stem.wav', {}]] },
]
const IN_SONGS = 8

async function checksums(dir) {
  const out = {}
  for (const entry of await readdir(dir, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue
    const path = join(entry.parentPath ?? entry.path, entry.name)
    out[relative(dir, path)] = createHash('sha256').update(await readFile(path)).digest('hex')
  }
  return out
}

const songNamed = (lib, name) => lib.songs.find((s) => s.name === name)
/** A version row of the song detail, by its label. */
const versionRow = (page, label) => page.locator('.qv-version').filter({ has: page.locator('.qv-song-name', { hasText: new RegExp(`^${label}$`) }) })
const versionCount = (lib) => lib.songs.reduce((n, s) => n + s.versions.length, 0)

describe('a day in the library', { concurrency: false, skip: EXE ? false : 'QUILLMATE_EXE is not set' }, () => {
  let suite
  let browser
  let app
  let watch
  let sums
  let session

  before(async () => {
    suite = await startSuite('quillmate-ui-lib', async (folder) => {
      for (const s of SONGS) for (const [name, mix] of s.files) await writeWav(join(folder, s.dir, name), songSamples(s, mix))
      await writeWav(join(folder, 'bounce master muted.wav'), silence(24))
      await writeWav(join(folder, 'sketch 0412.wav'), songSamples({ seed: 5, bpm: 110, seconds: 8 }))
      sums = await checksums(folder)
    })
    app = suite.app
    browser = suite.browser
    watch = suite.watch
    session = await openPage(browser)
    // Every media element the page makes, so the test can see it play.
    await session.page.addInitScript(() => {
      window.__media = []
      const play = HTMLMediaElement.prototype.play
      HTMLMediaElement.prototype.play = function () {
        if (!window.__media.includes(this)) window.__media.push(this)
        return play.call(this)
      }
    })
    await session.page.goto(`${app.url}index.html`)
  }, { timeout: SLOW })

  after(async () => {
    await session?.context.close()
    await suite?.stop()
  })

  test('the folder from the dialog, its picker, and the songs the core grouped', { timeout: FIRST_PASS + 60_000 }, async () => {
    const { page } = session
    await page.getByRole('heading', { name: 'Point me at your exports' }).waitFor()
    await app.answerDialog([`${watch}/`])
    await page.getByRole('button', { name: 'Add a folder' }).click()
    const sheet = page.getByRole('dialog')
    await sheet.getByText('Add folder', { exact: true }).waitFor()
    await sheet.getByRole('checkbox', { name: 'Stems, always skipped' }).waitFor()
    assert.equal(await sheet.getByRole('checkbox', { name: 'Stems, always skipped' }).isDisabled(), true)
    assert.equal(await sheet.getByRole('checkbox', { name: 'Ember', exact: true }).isChecked(), true)
    await sheet.getByText('All 8 audio files in subfolders watched').waitFor()
    await sheet.getByRole('button', { name: 'Watch this folder' }).click()
    await sheet.waitFor({ state: 'detached' })

    const folders = await core(page, 'folders')
    assert.equal(folders.length, 1)
    assert.deepEqual(folders[0].excludes.filter((e) => e.startsWith('./')), [])

    const lib = await coreUntil(page, 'library', (l) => versionCount(l) === IN_SONGS && l.setAside.length === 2, { timeoutMs: FIRST_PASS })
    assert.deepEqual(grouping(lib), {
      'Night Drive': ['Night Drive MASTER.wav', 'Night Drive v1.wav', 'Night Drive v2 rough mix.wav'],
      'Harbour Lights': ['Harbour Lights demo.wav', 'Harbour Lights final.wav', 'Harbour Lights mix 2.wav'],
      ember: ['ember idea.wav', 'ember vox up.wav'],
    })
    assert.deepEqual(lib.setAside.map((i) => i.kind).sort(), ['short', 'silent'])

    // The same folder chosen again, with a trailing "/", opens its picker instead of a second folder.
    await app.answerDialog([watch])
    await page.getByRole('button', { name: 'Add another' }).click()
    await sheet.getByText('Choose subfolders', { exact: true }).waitFor()
    await sheet.getByRole('button', { name: 'Cancel' }).click()
    await page.getByRole('button', { name: 'Open the library' }).click()
    await page.getByRole('option', { name: /Night Drive/ }).waitFor()
    await page.getByText('3 songs, 8 versions').waitFor()
  })

  test('open a song and play a version through its listening copy', { timeout: SLOW }, async () => {
    const { page } = session
    await page.getByRole('option', { name: /Night Drive/ }).click()
    const detail = page.locator('.qv-song')
    await detail.getByRole('heading', { name: 'Night Drive' }).waitFor()
    await detail.getByText('Versions · 3').waitFor()
    await detail.getByRole('region', { name: 'Export times' }).waitFor()
    await page.getByRole('button', { name: 'Play v1' }).click()
    await page.locator('.qv-deck-state', { hasText: 'Playing' }).waitFor({ timeout: 60_000 })
    const media = await page.evaluate(() => window.__media.map((m) => ({ paused: m.paused, src: m.currentSrc, error: m.error?.code ?? null })))
    assert.equal(media.length, 1)
    assert.equal(media[0].paused, false)
    assert.equal(media[0].error, null)
    const lib = await core(page, 'library')
    const v1 = songNamed(lib, 'Night Drive').versions.find((v) => v.label === 'v1')
    assert.equal(media[0].src, await core(page, 'stream_url', { assetKey: v1.assetKey }))
    await page.waitForFunction(() => window.__media[0].currentTime > 0.2)
    await screenshot(page, 'app-song-playing-1280x820')
    await page.getByRole('button', { name: 'Stop preview' }).click()
    await page.getByText('No preview').waitFor()
  })

  test('move a version to another song, and undo it', { timeout: SLOW }, async () => {
    const { page } = session
    await page.getByRole('option', { name: /Harbour Lights/ }).click()
    await versionRow(page, 'demo').getByRole('button', { name: 'Move, split, not music' }).click()
    await page.getByRole('dialog').getByRole('button', { name: /Move to…/ }).click()
    await page.getByPlaceholder('Search songs').fill('night')
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Enter')
    await page.locator('.qv-toast').getByText('Moved demo to Night Drive.').waitFor()
    let lib = await core(page, 'library')
    assert.deepEqual(grouping(lib)['Night Drive'], ['Harbour Lights demo.wav', 'Night Drive MASTER.wav', 'Night Drive v1.wav', 'Night Drive v2 rough mix.wav'])
    // The selection followed the version.
    await page.locator('.qv-song').getByRole('heading', { name: 'Night Drive' }).waitFor()

    await page.locator('.qv-toast').getByRole('button', { name: 'Undo' }).click()
    await page.locator('.qv-toast').getByText('Undone.').waitFor()
    lib = await core(page, 'library')
    assert.deepEqual(grouping(lib)['Harbour Lights'], ['Harbour Lights demo.wav', 'Harbour Lights final.wav', 'Harbour Lights mix 2.wav'])
    assert.equal(grouping(lib)['Night Drive'].length, 3)
  })

  test('merge two songs, and undo it', { timeout: SLOW }, async () => {
    const { page } = session
    const start = await core(page, 'library')
    const before = grouping(start)
    const kept = songNamed(start, 'ember').id
    const merged = songNamed(start, 'Harbour Lights').id
    await page.getByRole('option', { name: /ember/ }).click()
    await page.getByRole('button', { name: 'Merge with…' }).click()
    await page.getByRole('dialog').getByText('The merged song keeps the name ember.').waitFor()
    await page.getByRole('dialog').getByRole('option', { name: /Harbour Lights/ }).click()
    await page.getByRole('dialog').getByRole('button', { name: 'Merge', exact: true }).click()
    await page.locator('.qv-toast').getByText('Merged Harbour Lights into ember.').waitFor()
    // The kept song survives by its id with every version; the core names it from the files.
    let lib = await core(page, 'library')
    assert.equal(lib.songs.some((s) => s.id === merged), false)
    assert.equal(lib.songs.find((s) => s.id === kept)?.versions.length, 5)

    await page.keyboard.press('Control+z')
    await page.locator('.qv-toast').getByText('Undone.').waitFor()
    lib = await core(page, 'library')
    assert.deepEqual(grouping(lib), before)
  })

  test('rename a song; the name sticks in the core', { timeout: SLOW }, async () => {
    const { page } = session
    await page.getByRole('option', { name: /ember/ }).click()
    await page.locator('.qv-song-keys').getByRole('button', { name: 'Rename' }).click()
    await page.getByLabel('Song name').fill('Ember Glow')
    await page.getByRole('button', { name: 'Save name' }).click()
    await page.locator('.qv-toast').getByText('Renamed ember to Ember Glow.').waitFor()
    const song = songNamed(await core(page, 'library'), 'Ember Glow')
    assert.equal(song?.nameSource, 'artist')
    await page.locator('.qv-song').getByText('Your name').waitFor()
  })

  test('set a version aside and put it back', { timeout: SLOW }, async () => {
    const { page } = session
    await page.getByRole('option', { name: /Night Drive/ }).click()
    await versionRow(page, 'v2 rough mix').click({ button: 'right' })
    await page.getByRole('menuitem', { name: 'Set aside this version' }).click()
    await page.locator('.qv-toast').getByText('Set aside v2 rough mix from Night Drive.').waitFor()
    let lib = await core(page, 'library')
    assert.equal(songNamed(lib, 'Night Drive').versions.length, 2)
    const hidden = lib.setAside.find((i) => i.kind === 'hidden')
    assert.ok(hidden, JSON.stringify(lib.setAside))

    await page.getByRole('button', { name: /^Set aside/ }).first().click()
    const group = page.getByRole('region', { name: 'You set these aside' })
    await group.getByText('You set these aside · 1').waitFor()
    await page.getByRole('region', { name: 'Silent' }).waitFor()
    await page.getByRole('region', { name: 'Very short' }).waitFor()
    await group.getByRole('button', { name: 'Put back' }).click()
    await page.locator('.qv-toast').getByText(/^Put .* back in the library\.$/).waitFor()
    lib = await core(page, 'library')
    assert.equal(songNamed(lib, 'Night Drive').versions.length, 3)
    assert.equal(lib.setAside.some((i) => i.kind === 'hidden'), false)
  })

  test('untick a subfolder: its files leave the library; then watch it again', { timeout: SLOW }, async () => {
    const { page } = session
    await page.getByRole('button', { name: /^Folders/ }).click()
    await page.getByRole('button', { name: 'Choose subfolders…' }).click()
    const sheet = page.getByRole('dialog')
    await sheet.getByRole('checkbox', { name: 'Ember', exact: true }).uncheck()
    await sheet.getByText('1 subfolder left out · 2 audio files').waitFor()
    await sheet.getByRole('button', { name: 'Save' }).click()
    await page.locator('.qv-toast').getByText(/^Watching quillmate-ui-lib-watch-\w+ without 1 subfolder\.$/).waitFor()
    const [folder] = await core(page, 'folders')
    assert.deepEqual(folder.excludes.filter((e) => e.startsWith('./')), ['./Ember'])
    await coreUntil(page, 'library', (l) => versionCount(l) === IN_SONGS - 2 && !l.songs.some((s) => s.versions.some((v) => v.files.some((f) => f.includes('/Ember/')))), { timeoutMs: SLOW })

    await page.getByRole('button', { name: 'Watch again' }).click()
    await page.locator('.qv-toast').getByText('Watching Ember again.').waitFor()
    await coreUntil(page, 'library', (l) => versionCount(l) === IN_SONGS, { timeoutMs: SLOW })
    const [again] = await core(page, 'folders')
    assert.deepEqual(again.excludes.filter((e) => e.startsWith('./')), [])
  })

  test('stop watching the folder after its question; the files are untouched', { timeout: SLOW }, async () => {
    const { page } = session
    await page.getByRole('button', { name: 'Stop watching' }).click()
    await page.getByText('Stop watching this folder?').waitFor()
    await page.getByRole('button', { name: 'Keep watching' }).click()
    assert.equal((await core(page, 'folders')).length, 1)
    await page.getByRole('button', { name: 'Stop watching' }).click()
    await page.getByRole('group', { name: 'Stop watching this folder?' }).getByRole('button', { name: 'Stop watching' }).click()
    await page.locator('.qv-toast').getByText(/^Stopped watching quillmate-ui-lib-watch-\w+\. Your fixes are kept\.$/).waitFor()
    assert.deepEqual(await core(page, 'folders'), [])
    await coreUntil(page, 'library', (l) => l.songs.length === 0, { timeoutMs: SLOW })
    await page.getByText('No folders watched').first().waitFor()
    assert.deepEqual(session.problems, [])
    assert.deepEqual(await checksums(watch), sums)
  })
})
