// The comparison panel and the tempo editor on the page against its mock
// backend (which has no listening copies, so every load fails).
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { closePage, overflowing, screenshot } from './harness.mjs'
import { mockPages } from './mock-page.mjs'

// A song whose four versions are all ready.
const mock = mockPages({ ready: (page) => page.getByRole('option', { name: /Drive Señorita/ }).click() })
const open = (options = {}) => mock('ready', options)

describe('the comparison panel', () => {
  test('picking: up to three, the fourth disabled until one is unpicked', async () => {
    const session = await open()
    const { page } = session
    await page.getByRole('button', { name: 'Compare…' }).click()
    const panel = page.getByRole('region', { name: 'Compare' })
    await panel.getByText('Compare · pick up to 3').waitFor()
    await panel.getByText('They play together; switch with 1–3 at the same moment.').waitFor()
    const checks = panel.getByRole('checkbox')
    assert.deepEqual(await checks.evaluateAll((cs) => cs.map((c) => [c.checked, c.disabled])), [[true, false], [true, false], [true, false], [false, true]])
    await panel.getByRole('button', { name: 'Compare 3 versions' }).waitFor()
    await checks.nth(1).uncheck()
    assert.equal(await checks.nth(3).isDisabled(), false)
    await checks.nth(0).uncheck()
    await checks.nth(2).uncheck()
    await panel.getByRole('button', { name: 'Compare 0 versions', disabled: true }).waitFor()
    await checks.nth(3).check()
    await panel.getByRole('button', { name: 'Loop this version' }).waitFor()
    await panel.getByRole('button', { name: 'Cancel' }).click()
    await panel.waitFor({ state: 'detached' })
    await closePage(session)
  })

  test('a failed load: the panel shows the engine\'s error and a toast says why', async () => {
    const session = await open({ width: 1100, height: 720 })
    const { page } = session
    await page.getByRole('button', { name: 'Compare…' }).click()
    const panel = page.getByRole('region', { name: 'Compare' })
    await panel.getByRole('button', { name: 'Compare 3 versions' }).click()
    await panel.getByRole('heading', { name: 'Compare' }).waitFor()
    await page.locator('.qv-toast').getByText(/^Couldn't compare: .+: Still encoding\. Try again in a moment\.$/).waitFor()
    await panel.getByRole('status').getByText(/: Still encoding\. Try again in a moment\.$/).waitFor()
    assert.equal(await panel.getByRole('button', { name: 'Play' }).isDisabled(), true)
    assert.equal(await panel.getByRole('button', { name: 'Loop 4 bars' }).isDisabled(), true)
    // One above the other at 1100 px and below.
    const [a, b] = await Promise.all(['.qv-compare-display', '.qv-compare-versions'].map((sel) => panel.locator(sel).boundingBox()))
    assert.ok(b.y >= a.y + a.height - 1, 'the version keys sit under the display')
    await screenshot(page, 'mock-compare-error-1100x720')
    assert.deepEqual(await overflowing(page), [])
    await closePage(session)
  })

  test('the tempo editor: steps, taps, the downbeat and a save for every version', async () => {
    const session = await open()
    const { page } = session
    await page.getByRole('button', { name: 'Compare…' }).click()
    const panel = page.getByRole('region', { name: 'Compare' })
    await panel.getByRole('button', { name: 'Compare 3 versions' }).click()
    await panel.getByRole('button', { name: '93 BPM' }).click()
    const editor = panel.getByRole('region', { name: /^Tempo · / })
    const label = (await editor.getByRole('heading').innerText()).replace('Tempo · ', '')
    await editor.getByText('Detected', { exact: true }).waitFor()
    await editor.getByText('93.00 BPM').waitFor()
    await editor.getByText('Bar 1 at 0.120 s · a bar is 2.58 s').waitFor()
    const save = editor.getByRole('button', { name: 'Save' })
    assert.equal(await save.isDisabled(), true)
    for (const key of ['×2', '÷2', '+1', '+.1', '−.1']) await editor.getByRole('button', { name: key, exact: true }).click()
    await editor.getByText('94.00 BPM').waitFor()
    await editor.getByRole('button', { name: 'Tap' }).click()
    await editor.getByRole('button', { name: 'Tap 3 more' }).waitFor()
    await editor.getByRole('button', { name: '+1 beat' }).click()
    await editor.getByText(/^Bar 1 at 0\.758 s · a bar is 2\.55 s$/).waitFor()
    await editor.getByLabel('Use this BPM for the other 3 versions too').check()
    await save.click()
    await page.locator('.qv-toast').getByText(`${label} is at 94 BPM, and so are the other 3 versions.`).waitFor()
    await editor.waitFor({ state: 'detached' })
    await panel.getByRole('button', { name: '94 BPM · yours' }).click()
    await editor.getByText('Set by you · detected 93').waitFor()
    await editor.getByRole('button', { name: 'Use detected' }).click()
    await page.locator('.qv-toast').getByText(`${label} uses the detected tempo again.`).waitFor()
    await panel.getByRole('button', { name: '93 BPM' }).waitFor()
    await closePage(session)
  })
})
