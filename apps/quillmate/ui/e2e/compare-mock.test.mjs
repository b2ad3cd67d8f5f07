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

describe('the comparison panel at the sizes the window allows', () => {
  for (const [width, height] of [[1280, 820], [960, 640]]) {
    test(`${width} × ${height}: its pick list and transport keep their own layout`, async () => {
      const session = await open({ width, height, colorScheme: 'light' })
      const { page } = session
      await page.getByRole('button', { name: 'Compare…' }).click()
      const panel = page.getByRole('region', { name: 'Compare' })
      // Each name sits right after its box, not centred in the row.
      const rows = await panel.locator('label').evaluateAll((ls) => ls.map((l) => {
        const box = l.querySelector('input').getBoundingClientRect()
        const name = l.querySelector('.ellipsis').getBoundingClientRect()
        return Math.round(name.left - box.right)
      }))
      assert.equal(rows.length, 4)
      assert.ok(rows.every((gap) => gap >= 0 && gap <= 16), `gaps between box and name: ${rows}`)
      await screenshot(page, `mock-compare-pick-${width}x${height}`)

      await panel.getByRole('button', { name: 'Compare 3 versions' }).click()
      const steps = panel.getByRole('group', { name: 'Bar step' }).getByRole('button')
      await steps.first().waitFor()
      const keys = await steps.evaluateAll((bs) => bs.map((b) => b.getBoundingClientRect()).map((r) => [Math.round(r.top), Math.round(r.height)]))
      assert.equal(keys.length, 4)
      assert.ok(keys.every(([top]) => top === keys[0][0]), `the step keys in one row: ${JSON.stringify(keys)}`)
      // In the narrow detail column the transport may wrap, but by whole keys only.
      const rowsAllowed = width >= 1280 ? 2 : 3
      const transport = await panel.getByRole('button', { name: 'Play' }).evaluate((b) => b.parentElement.getBoundingClientRect().height)
      assert.ok(transport <= rowsAllowed * (keys[0][1] + 6), `transport ${transport}px high`)
      assert.deepEqual(await overflowing(page), [])
      await screenshot(page, `mock-compare-open-${width}x${height}`)
      await closePage(session)
    })
  }
})

describe('primary buttons under the mouse', () => {
  // WCAG's contrast ratio of a button's computed text and background colours.
  const contrast = (page, locator) => locator.evaluate((el) => {
    // color-mix() computes to color(srgb r g b) with channels from 0 to 1
    const rgb = (c) => {
      const [r, g, b] = c.match(/[\d.]+/g).map(Number)
      return c.startsWith('color(srgb') ? [r * 255, g * 255, b * 255] : [r, g, b]
    }
    const lum = ([r, g, b]) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4 }
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b)
    }
    const s = getComputedStyle(el)
    const [a, b] = [lum(rgb(s.color)), lum(rgb(s.backgroundColor))].sort((x, y) => y - x)
    return (a + 0.05) / (b + 0.05)
  })

  for (const colorScheme of ['light', 'dark']) {
    test(`${colorScheme}: the text stays readable`, async () => {
      const session = await open({ colorScheme, reducedMotion: 'reduce' })
      const { page } = session
      await page.getByRole('button', { name: 'Compare…' }).click()
      for (const name of ['Play newest', 'Compare 3 versions']) {
        const button = page.getByRole('button', { name, exact: true })
        const resting = await contrast(page, button)
        await button.hover()
        const hovered = await contrast(page, button)
        assert.ok(hovered >= 4.5 && hovered >= resting - 0.5, `${name}: contrast ${resting.toFixed(2)} at rest, ${hovered.toFixed(2)} under the mouse`)
      }
      await screenshot(page, `mock-primary-hover-${colorScheme}`)
      await closePage(session)
    })
  }
})
