// The page against its mock backend in headless chromium.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { closePage, overflowing, pauseClock, screenshot } from './harness.mjs'
import { mockPages } from './mock-page.mjs'

const open = mockPages()

describe('start-up', () => {
  test('no folders: the first-run screen, then the main frame', async () => {
    const s = await open('empty')
    const { page } = s
    await page.getByRole('heading', { name: 'Point me at your exports' }).waitFor()
    assert.equal(await page.title(), 'Velmaro Vantry')
    assert.equal(await page.evaluate(() => document.body.className), 'qv-body')
    await page.getByText('No folders yet').waitFor()
    await page.getByRole('button', { name: 'Add a folder' }).click()
    await page.getByRole('dialog').getByRole('checkbox', { name: 'Albums', exact: true }).waitFor()
    await page.getByRole('button', { name: 'Watch this folder' }).click()
    await page.getByText('~/Music/Bounces').waitFor()
    await page.getByRole('button', { name: 'Open the library' }).click()
    await page.getByRole('navigation', { name: 'Velmaro Vantry' }).waitFor()
    await page.getByText('No songs yet').waitFor()
    await page.getByText('Watching 1 folder').waitFor()
    await closePage(s)
  })

  test('a failed start shows its error; "Try again" starts without subscribing twice', async () => {
    const s = await open('error')
    const { page } = s
    await page.getByRole('heading', { name: "Velmaro Vantry didn't start." }).waitFor()
    await page.getByText('opening library.sqlite3: database is locked').waitFor()
    await page.getByRole('button', { name: 'Try again' }).click()
    await page.getByRole('navigation', { name: 'Velmaro Vantry' }).waitFor()
    const listens = await page.evaluate(() => window.__quillmateMock.listens.slice().sort())
    assert.deepEqual(listens, ['library-changed', 'pair-request', 'pairing-done', 'pairing-ended', 'peer-status-changed', 'phones-changed', 'status-changed'])
    await closePage(s)
  })
})

describe('main frame', () => {
  test('Rescan: the strip says "Scanning folders" on its own, then up to date just now', async () => {
    const s = await open('ready')
    const { page } = s
    const strip = page.locator('footer')
    await strip.getByText('Up to date. Last scan 2 min ago.').waitFor()
    await page.evaluate(() => {
      window.__scanning = []
      new MutationObserver(() => {
        const text = document.querySelector('footer')?.textContent ?? ''
        if (text.includes('Scanning folders')) window.__scanning.push(text)
      }).observe(document.body, { subtree: true, childList: true, characterData: true })
    })
    await strip.getByRole('button', { name: 'Rescan' }).click()
    await strip.getByText('Up to date. Last scan just now.').waitFor()
    const scanning = await page.evaluate(() => window.__scanning)
    assert.ok(scanning.length > 0 && scanning.every((t) => !t.includes('Up to date.')), scanning.join(' | '))
    await closePage(s)
  })

  test('search folds diacritics and finds file names; Ctrl+F and Escape', async () => {
    const s = await open('ready')
    const { page } = s
    const rows = page.getByRole('option')
    await rows.first().waitFor()
    await page.getByRole('button', { name: /^Folders/ }).click()
    await page.getByRole('heading', { name: 'Folders' }).waitFor()
    await page.keyboard.press('Control+f')
    const search = page.getByPlaceholder('Songs, versions, file names')
    await search.waitFor()
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'qv-search')
    await page.keyboard.type('cafe')
    const names = await rows.allInnerTexts()
    assert.ok(names.length > 0 && names.every((n) => n.includes('Café')), names.join('|'))
    await search.fill('bounces')
    await page.getByText('No song, version or file name matches “bounces”.').waitFor()
    await search.press('Escape')
    assert.equal(await search.inputValue(), '')
    await closePage(s)
  })

  test('a sheet keeps focus inside, closes on Escape and gives focus back', async () => {
    const s = await open('ready')
    const { page } = s
    const opener = page.getByRole('button', { name: 'Report a problem' })
    await opener.focus()
    await page.keyboard.press('Enter')
    const dialog = page.getByRole('dialog')
    await dialog.waitFor()
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab')
      assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)), `focus left the sheet after ${i + 1} presses`)
    }
    assert.equal(await page.locator('.qv-frame').getAttribute('inert'), '')
    await page.keyboard.press('Control+f')
    assert.ok(await dialog.isVisible())
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    await page.waitForFunction(() => document.activeElement?.textContent?.trim() === 'Report a problem')
    await closePage(s)
  })

  test('rename from the keyboard menu, toast timers and Ctrl+Z', async () => {
    const s = await open('ready', { clock: true })
    const { page } = s
    const first = page.getByRole('option').first()
    await first.waitFor()
    const name = (await first.locator('.qv-song-name').innerText()).trim()
    await first.focus()
    await page.keyboard.press('Shift+F10')
    const menu = page.getByRole('menu')
    await menu.waitFor()
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'menuitem')
    await page.keyboard.press('ArrowUp')
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Enter')
    const field = page.getByLabel('Song name')
    await field.waitFor()
    assert.deepEqual(await field.evaluate((i) => [i.selectionStart, i.selectionEnd, i.value.length]), [0, name.length, name.length])
    await field.fill('Harbour Lights')
    await page.getByRole('button', { name: 'Save name' }).click()
    const toast = page.locator('.qv-toast')
    await toast.getByText(`Renamed ${name} to Harbour Lights.`).waitFor()
    await page.getByRole('option').first().getByText('Harbour Lights').waitFor()
    // Real time keeps flowing under the fake clock: the margins leave room for a slow machine.
    const lead = await pauseClock(page)
    await page.clock.runFor(6500 - lead)
    assert.ok(await toast.isVisible(), 'a toast with undo still shows after 6.5 s')
    await page.getByPlaceholder('Songs, versions, file names').focus()
    await page.keyboard.press('Control+z')
    assert.ok(await toast.getByText(`Renamed ${name} to Harbour Lights.`).isVisible(), 'Ctrl+Z in the search field undoes nothing')
    await page.getByRole('option').first().focus()
    await page.keyboard.press('Control+z')
    await page.clock.runFor(100) // the mock answers after its latency
    await toast.getByText('Undone.').waitFor()
    await page.getByRole('option').first().getByText(name).waitFor()
    await page.clock.runFor(3900)
    assert.ok(await toast.isVisible(), 'the new toast restarted the timer')
    await page.clock.runFor(1500)
    await toast.waitFor({ state: 'detached' })
    await closePage(s)
  })

  test('a context menu opened at the right edge stays 8 px inside the window', async () => {
    const s = await open('ready', { width: 960, height: 640 })
    const { page } = s
    const first = page.getByRole('option').first()
    await first.waitFor()
    await page.evaluate(() => {
      const row = document.querySelector('[role="option"]')
      row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 958, clientY: 636 }))
    })
    const box = await page.getByRole('menu').boundingBox()
    assert.ok(box.x + box.width <= 960 - 8 + 0.5, `menu ends at ${box.x + box.width}`)
    assert.ok(box.y + box.height <= 640 - 8 + 0.5, `menu ends at ${box.y + box.height}`)
    await page.keyboard.press('Escape')
    await page.getByRole('menu').waitFor({ state: 'detached' })
    await closePage(s)
  })

  test('names with markup show as text and run nothing', async () => {
    const s = await open('error')
    const { page } = s
    await page.getByRole('button', { name: 'Try again' }).click()
    await page.getByRole('button', { name: '1 problem file' }).click()
    await page.locator('.qv-sheet').getByText('broken <img src=x onerror="window.__pwned=1"> take.wav').waitFor()
    await page.getByRole('button', { name: 'Close' }).click()
    await page.getByText('<img src=x onerror="window.__pwned=1">').waitFor()
    assert.equal(await page.locator('img').count(), 0)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    await closePage(s)
  })
})

describe('look', () => {
  for (const [width, height] of [[1280, 820], [960, 640]]) {
    for (const scheme of ['dark', 'light']) {
      test(`${width}x${height} ${scheme}: nothing overflows the window`, async () => {
        for (const scenario of ['ready', 'busy', 'empty']) {
          const s = await open(scenario, { width, height, colorScheme: scheme })
          const { page } = s
          await page.locator(scenario === 'empty' ? '.qv-first' : '.qv-frame').waitFor()
          if (scenario !== 'empty') await page.getByText(/Watching|Processing/).first().waitFor()
          await screenshot(page, `mock-${scenario}-${width}x${height}-${scheme}`)
          assert.deepEqual(await overflowing(page), [], `${scenario} overflows`)
          await closePage(s)
        }
      })
    }
  }
})

describe('the problem report at the smallest window', () => {
  test('Send and Cancel stay in view with the report shown', async () => {
    const s = await open('ready', { width: 960, height: 640 })
    const { page } = s
    await page.getByRole('button', { name: 'Report a problem' }).click()
    const sheet = page.getByRole('dialog')
    await sheet.getByRole('textbox').fill(Array.from({ length: 40 }, (_, i) => `step ${i + 1}: played the newest mix`).join('\n'))
    await sheet.getByRole('button', { name: "Show exactly what's sent" }).click()
    await sheet.getByRole('region', { name: 'The report as it will be sent' }).waitFor()
    for (const name of ['Cancel', 'Send report']) {
      // In view and on top, without scrolling the sheet.
      const shown = await sheet.getByRole('button', { name, exact: true }).evaluate((b) => {
        const r = b.getBoundingClientRect()
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
        return r.bottom <= window.innerHeight && r.top >= 0 && (hit === b || b.contains(hit))
      })
      assert.ok(shown, `${name} is out of view`)
    }
    await screenshot(page, 'mock-report-shown-960x640')
    await closePage(s)
  })
})
