// Timing of the two hot paths on a large library, in headless chromium:
// "library-changed" until the updated list is laid out, and one search
// keystroke until the filtered list is laid out. Prints medians and worst cases.
//   node bench/library.mjs [songs] [versions per song]
import { launch, openPage, serveDist } from '../e2e/harness.mjs'
import { installLaidOut } from './laid_out.mjs'

const songs = Number(process.argv[2] ?? 2000)
const perSong = Number(process.argv[3] ?? 5)
const server = await serveDist()
const browser = await launch()
try {
  const { page, context } = await openPage(browser, { width: 1280, height: 820 })
  await page.addInitScript(installLaidOut)
  await page.goto(`${server.base}index.html?mock=ready&songs=${songs}&versions=${perSong}&latency=0&wire=1`)
  await page.getByRole('option').first().waitFor({ timeout: 60_000 })
  // Main-thread CPU time, which a busy machine does not inflate the way it does wall time.
  const cdp = await context.newCDPSession(page)
  await cdp.send('Performance.enable')
  const cpu = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ThreadTime').value * 1000
  let cpu0 = await cpu()

  // The libraries are made before the clock starts: only the page's own work is timed.
  await page.evaluate((runs) => {
    const mock = window.__quillmateMock
    window.__benchViews = Array.from({ length: runs }, (_, i) => {
      const view = structuredClone(mock.library())
      view.songs[0].name = `Bench ${i}`
      return { name: view.songs[0].name, text: JSON.stringify(view) }
    })
  }, 25)
  cpu0 = await cpu()
  const changed = await page.evaluate(async () => {
    const mock = window.__quillmateMock
    const times = []
    for (const { name, text } of window.__benchViews) {
      mock.setLibrary(text)
      const t0 = performance.now()
      mock.emit('library-changed', null)
      const t1 = await window.__laidOut(() => document.querySelector('[role="option"] .qv-song-name')?.textContent === name)
      await new Promise((r) => setTimeout(r, 50))
      times.push(t1 - t0)
    }
    window.__benchViews = null
    return times
  })
  const changedCpu = (await cpu()) - cpu0
  await page.waitForTimeout(500)

  const search = page.getByPlaceholder('Songs, versions, file names')
  await search.focus()
  cpu0 = await cpu()
  const keys = await page.evaluate(async (text) => {
    const input = document.getElementById('qv-search')
    const times = []
    for (let i = 1; i <= text.length * 2; i++) {
      const n = i <= text.length ? i : text.length * 2 - i
      const t0 = performance.now()
      input.value = text.slice(0, n)
      input.dispatchEvent(new Event('input', { bubbles: true }))
      await Promise.resolve()
      await new Promise((r) => setTimeout(r, 0))
      void document.body.offsetHeight
      times.push(performance.now() - t0)
    }
    return times
  }, 'harbour echo 1')
  const keysCpu = (await cpu()) - cpu0

  const stats = (xs) => {
    const s = [...xs].sort((a, b) => a - b)
    return `median ${s[Math.floor(s.length / 2)].toFixed(1)} ms, worst ${s[s.length - 1].toFixed(1)} ms (${s.length} runs)`
  }
  console.log(`library of ${songs} songs / ${songs * perSong} versions`)
  console.log(`library-changed to updated list: ${stats(changed)}, main-thread CPU ${(changedCpu / changed.length).toFixed(1)} ms each   (target < 100 ms)`)
  console.log(`search keystroke to filtered list: ${stats(keys)}, main-thread CPU ${(keysCpu / keys.length).toFixed(1)} ms each   (target < 16 ms)`)
  await context.close()
} finally {
  await browser.close()
  await server.stop()
}
