// Phones, pairing and the problem report against the mock backend: the QR
// code read back from a screenshot, the prompt over everything, and removal.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { closePage, pauseClock, readQr, screenshot } from './harness.mjs'
import { mockPages } from './mock-page.mjs'

const open = mockPages({ ready: (page) => page.getByRole('button', { name: 'Rescan' }).waitFor() })

// An event sent before the page listens for it would be lost: wait for the listener first.
const emit = async (page, event, payload) => {
  await page.waitForFunction((e) => window.__quillmateMock.listens.includes(e), event)
  await page.evaluate(([e, p]) => window.__quillmateMock.emit(e, p), [event, payload])
}
const SNEAKY = '\u202eSam <img src=x onerror="window.__pwned=1">'

describe('pairing', () => {
  test('the code reads back as the link; the prompt sits above the sheet and answers Escape', async () => {
    const s = await open('ready')
    const { page } = s
    await page.getByRole('button', { name: 'Pair a phone' }).first().click()
    const qr = page.getByRole('img', { name: 'Pairing code for Velmaro on your phone' })
    await qr.waitFor()
    const viewBox = await qr.getAttribute('viewBox')
    assert.match(viewBox, /^0 0 (\d+) \1$/)
    const link = await readQr(page, 'phones-pair-sheet')
    assert.match(link, /^https:\/\/app\.example\.invalid\/#pair=1&s=(ab){16}&k=/)

    await emit(page, 'pair-request', { requestId: 'r1', deviceId: '0123456789abcdef0123456789abcdef', phoneName: SNEAKY })
    const prompt = page.getByRole('alertdialog')
    await prompt.waitFor()
    await page.waitForFunction(() => document.activeElement?.textContent === "Don't allow")
    const title = await prompt.locator('h1').textContent()
    assert.equal(title, 'Sam <img src=x onerror="window.__pwned=1"> wants to pair')
    assert.equal(await page.locator('img').count(), 0)
    assert.ok(await page.locator('.qv-sheet-layer:not(.qv-prompt-layer)').evaluate((el) => el.inert), 'the sheet is inert under the prompt')
    assert.ok(await page.locator('.qv-frame').evaluate((el) => el.inert), 'the frame is inert under the prompt')
    await page.getByText('Sam <img src=x onerror="window.__pwned=1"> wants to pair.').waitFor()
    await screenshot(page, 'phones-pair-prompt')
    for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key)
      assert.ok(await prompt.evaluate((d) => d.contains(document.activeElement)), `focus left the prompt on ${key}`)
    }
    // Focus lost to the page body still answers Escape.
    await page.evaluate(() => document.activeElement.blur())
    await page.keyboard.press('Escape')
    await prompt.waitFor({ state: 'detached' })
    assert.equal(await page.getByRole('dialog').count(), 1, 'Escape answered the prompt, the sheet stays')
    assert.equal(await page.locator('.qv-toast').count(), 0, 'no toast while the sheet is open')
    await emit(page, 'pairing-ended', { reason: 'denied' })
    await page.getByText("You chose Don't allow. Make a new code to try again.").waitFor()
    await page.getByRole('button', { name: 'Close' }).waitFor()
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    await closePage(s)
  })

  test('a code runs out on the clock, and a finished pairing offers Done', async () => {
    const s = await open('ready', { clock: true })
    const { page } = s
    await page.getByRole('button', { name: 'Pair a phone' }).first().click()
    await page.getByText(/^Waiting for a phone · code expires in 5:00$/).waitFor()
    await pauseClock(page)
    await page.clock.runFor(301_000)
    await page.getByText('This code expired.').waitFor()
    await page.getByRole('button', { name: 'Close' }).waitFor()
    assert.ok(await page.locator('.qv-qr-box.dim').isVisible())
    await page.getByRole('button', { name: 'New code' }).click()
    await page.clock.runFor(100)
    await page.getByText(/^Waiting for a phone · code expires in 5:00$/).waitFor()
    await page.clock.runFor(2000)
    await page.getByText(/^Waiting for a phone · code expires in 4:5\d$/).waitFor()
    await emit(page, 'pairing-done', { deviceId: 'fe'.repeat(16), name: 'Kim’s iPhone' })
    await page.getByRole('heading', { name: 'Kim’s iPhone is paired' }).waitFor()
    await page.waitForFunction(() => document.activeElement?.textContent === 'Done')
    await page.keyboard.press('Enter')
    await page.getByRole('dialog').waitFor({ state: 'detached' })
    await closePage(s)
  })
})

describe('the phones view', () => {
  test('lists the phone, asks in place before removing, and shows the meeting-point banner', async () => {
    // Never paired: the strip keeps quiet about the phone link until pairing starts.
    const s = await open('busy')
    const { page } = s
    await page.getByText(/^Processing/).waitFor()
    const strip = page.locator('footer')
    assert.equal(await strip.getByRole('button', { name: 'Connecting to the meeting point' }).count(), 0)
    await page.getByRole('button', { name: 'Pair a phone' }).click()
    await strip.getByRole('button', { name: 'Connecting to the meeting point', includeHidden: true }).waitFor()
    await page.keyboard.press('Escape')
    await strip.getByRole('button', { name: 'Connecting to the meeting point' }).waitFor({ state: 'detached' })
    await closePage(s)

    const p = await open('ready')
    await emit(p.page, 'peer-status-changed', { meeting: 'connecting', vantryId: '', vantryName: '', phonesConnected: 0, error: null })
    await p.page.getByRole('button', { name: 'Connecting to the meeting point' }).click()
    await p.page.getByRole('heading', { name: 'Phones', exact: true }).waitFor()
    await p.page.getByText('Connecting to the meeting point.', { exact: true }).waitFor()
    await emit(p.page, 'peer-status-changed', { meeting: 'offline', vantryId: '', vantryName: '', phonesConnected: 0, error: 'the meeting point refused this vantry (bad_key)' })
    await p.page.getByText('The meeting point turned this computer away. Velmaro keeps trying.', { exact: false }).waitFor()
    assert.equal(await p.page.getByText('bad_key').count(), 0)
    await screenshot(p.page, 'phones-offline')
    await closePage(p)

    const r = await open('ready')
    await r.page.getByRole('button', { name: /Sam’s iPhone/ }).click()
    const card = r.page.getByRole('listitem').filter({ hasText: 'Sam’s iPhone' })
    await card.getByText('Last seen 1 h ago').waitFor()
    await card.getByText('3f9a0c1d 2e4b5a69').waitFor()
    await card.getByRole('button', { name: 'Remove' }).click()
    await card.getByText('Remove Sam’s iPhone?').waitFor()
    await card.getByRole('button', { name: 'Keep it' }).click()
    await card.getByRole('button', { name: 'Remove' }).click()
    await card.getByRole('button', { name: 'Remove' }).click()
    await r.page.getByText('Removed Sam’s iPhone. Songs already on it stay there.').waitFor()
    await closePage(r)
  })
})
