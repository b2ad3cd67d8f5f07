// Timing of the song detail on a large library, in headless chromium:
// clicking a song until its detail is laid out, and a decision's reply until
// the changed library is on screen (the page's work after the answer; the mock
// stamps when its reply's text is ready and when it is parsed). Prints medians
// and worst cases.
//   node bench/song.mjs [songs] [versions per song]
import { launch, openPage, serveDist } from '../e2e/harness.mjs'
import { installLaidOut } from './laid_out.mjs'

const songs = Number(process.argv[2] ?? 2000)
const perSong = Number(process.argv[3] ?? 5)
const RUNS = 25
const server = await serveDist()
const browser = await launch()
try {
  const { page, context } = await openPage(browser, { width: 1280, height: 820 })
  await page.addInitScript(installLaidOut)
  await page.goto(`${server.base}index.html?mock=ready&songs=${songs}&versions=${perSong}&latency=0&wire=1`)
  await page.getByRole('option').first().waitFor({ timeout: 60_000 })
  await page.waitForTimeout(500)

  // Opening: a click on a row until the detail shows that song, laid out.
  const open = await page.evaluate(async (runs) => {
    const times = []
    for (let i = 0; i < runs; i++) {
      const rows = [...document.querySelectorAll('[role="option"]')]
      const row = rows[(i * 3 + 1) % rows.length]
      const name = row.querySelector('.qv-song-name').textContent
      const t0 = performance.now()
      const shown = window.__laidOut(
        () => document.querySelector('.qv-song-head h1')?.textContent === name && document.querySelectorAll('.qv-version').length > 0,
      )
      row.click()
      times.push((await shown) - t0)
      await new Promise((r) => setTimeout(r, 30))
    }
    return times
  }, RUNS)

  // A decision: rename the open song through its sheet; from the reply to the
  // new name in the list and the detail, with its toast.
  const decide = []
  const parse = []
  for (let i = 0; i < RUNS; i++) {
    await page.locator('.qv-song-keys').getByRole('button', { name: 'Rename' }).click()
    await page.getByLabel('Song name').fill(`Bench ${i}`)
    const shownAt = page.evaluate((name) => window.__laidOut(() =>
      document.querySelector('.qv-song-head h1')?.textContent === name &&
      [...document.querySelectorAll('[role="option"] .qv-song-name')].some((n) => n.textContent === name) &&
      document.querySelector('.qv-toast') !== null,
    ), `Bench ${i}`)
    await page.keyboard.press('Enter')
    const t1 = await shownAt
    const { repliedAt, parsedAt } = await page.evaluate(() => window.__quillmateMock)
    decide.push(t1 - repliedAt)
    parse.push(parsedAt - repliedAt)
    await page.waitForTimeout(50)
  }

  const stats = (xs) => {
    const s = [...xs].sort((a, b) => a - b)
    return `median ${s[Math.floor(s.length / 2)].toFixed(1)} ms, worst ${s[s.length - 1].toFixed(1)} ms (${s.length} runs)`
  }
  console.log(`library of ${songs} songs / ${songs * perSong} versions`)
  console.log(`open a song to its detail laid out: ${stats(open)}   (target < 100 ms)`)
  console.log(`decision reply to the changed library on screen: ${stats(decide)}   (target < 100 ms)`)
  console.log(`  of which parsing the reply's JSON: ${stats(parse)}`)
  await context.close()
} finally {
  await browser.close()
  await server.stop()
}
