// The library views against the mock backend: the subfolder picker's nested
// tree, which the real test folder is too flat to show, and the inline fixes
// of a version the grouping wasn't sure of.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { closePage, overflowing, screenshot } from './harness.mjs'
import { mockPages } from './mock-page.mjs'

const openMock = mockPages({ ready: (page) => page.getByRole('option').first().waitFor() })
const open = (query = '') => openMock('ready', { query })

describe('subfolder picker', () => {
  test('disclosure, a folder left out with the one above it, the summary and the saved excludes', async () => {
    const s = await open()
    const { page } = s
    await page.getByRole('button', { name: /^Folders/ }).click()
    await page.getByRole('button', { name: 'Choose subfolders…' }).click()
    const sheet = page.getByRole('dialog')
    await sheet.getByText('Choose subfolders', { exact: true }).waitFor()
    await sheet.getByRole('checkbox', { name: 'Albums', exact: true }).waitFor()
    await sheet.getByText('All 283 audio files in subfolders watched').waitFor()
    assert.equal(await sheet.getByRole('checkbox', { name: 'Stems, always skipped' }).isDisabled(), true)
    await sheet.getByText('250+ audio files').waitFor()
    // Children show only under an open folder; a skipped folder has no disclosure.
    assert.equal(await sheet.getByRole('checkbox', { name: 'Albums/Night Drive', exact: true }).count(), 0)
    assert.equal(await sheet.getByRole('button', { name: "Show what's in Stems" }).count(), 0)
    await sheet.getByRole('button', { name: "Show what's in Albums" }).click()
    await sheet.getByRole('button', { name: "Show what's in Night Drive" }).click()
    await sheet.getByRole('checkbox', { name: 'Albums/Night Drive/Old', exact: true }).uncheck()
    await sheet.getByText('1 subfolder left out · 5 audio files').waitFor()

    // Unticking the folder above takes the inner entry with it and locks the rows inside.
    await sheet.getByRole('checkbox', { name: 'Albums', exact: true }).uncheck()
    const inner = sheet.getByRole('checkbox', { name: 'Albums/Night Drive, left out with the folder above it' })
    assert.equal(await inner.isDisabled(), true)
    assert.equal(await inner.isChecked(), false)
    await sheet.getByText('1 subfolder left out · 24 audio files').waitFor()
    await screenshot(page, 'mock-subfolders-1280x820')
    assert.deepEqual(await overflowing(page), [])

    // Hiding Albums closes what was open inside it.
    await sheet.getByRole('button', { name: "Hide what's in Albums" }).click()
    await sheet.getByRole('button', { name: "Show what's in Albums" }).click()
    assert.equal(await sheet.getByRole('checkbox', { name: /^Albums\/Night Drive\/Old/ }).count(), 0)

    await sheet.getByRole('button', { name: 'Save' }).click()
    await page.locator('.qv-toast').getByText('Watching Bounces without 1 subfolder.').waitFor()
    await sheet.waitFor({ state: 'detached' })
    const folder = page.getByRole('listitem', { name: '/home/sam/Music/Bounces' })
    await folder.getByText('Always skips').waitFor()
    await folder.getByRole('button', { name: 'Watch again' }).waitFor()

    // Opened again, the picker starts from what is saved.
    await folder.getByRole('button', { name: 'Choose subfolders…' }).click()
    assert.equal(await sheet.getByRole('checkbox', { name: 'Albums', exact: true }).isChecked(), false)
    await sheet.getByRole('button', { name: 'Cancel' }).click()
    await folder.getByRole('button', { name: 'Watch again' }).click()
    await page.locator('.qv-toast').getByText('Watching Albums again.').waitFor()
    await folder.getByRole('button', { name: 'Watch again' }).waitFor({ state: 'detached' })
    // A folder that isn't found offers no subfolders.
    const missing = page.getByRole('listitem', { name: '/media/sam/Archive/Exports' })
    await missing.getByText('Not found. Connect the drive').waitFor()
    assert.equal(await missing.getByRole('button', { name: 'Choose subfolders…' }).count(), 0)
    await closePage(s)
  })
})

describe('fixing a version', () => {
  test('inline split, the selection following it, undo; "Check these" keeps one', async () => {
    const s = await open()
    const { page } = s
    await page.getByRole('option').first().click()
    const detail = page.locator('.qv-song')
    const song = (await detail.locator('h1').innerText()).trim()
    const unsure = page.locator('.qv-version').filter({ has: page.locator('.badge.check') }).first()
    const label = (await unsure.locator('.qv-song-name').innerText()).trim()
    await unsure.getByRole('button', { name: 'Split out' }).click()
    await page.locator('.qv-toast').getByText(`${label} is now a song of its own.`).waitFor()
    await detail.getByRole('heading', { name: label, exact: true }).waitFor()
    await page.locator('.qv-toast').getByRole('button', { name: 'Undo' }).click()
    await page.locator('.qv-toast').getByText('Undone.').waitFor()
    await detail.getByRole('heading', { name: song, exact: true }).waitFor()

    await page.getByRole('button', { name: /^Check these/ }).click()
    const first = page.locator('.qv-review > li').first()
    const checked = (await first.locator('.qv-song-name').innerText()).trim()
    const before = await page.locator('.qv-review > li').count()
    await first.getByRole('button', { name: 'Keep here' }).click()
    await page.locator('.qv-toast').getByText(new RegExp(`^Kept ${checked.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} in `)).waitFor()
    await page.waitForFunction((n) => document.querySelectorAll('.qv-review > li').length === n - 1, before)
    await closePage(s)
  })
})
