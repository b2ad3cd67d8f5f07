// What the suites against the real application share: its start over a data
// folder and a watch folder of their own, with a browser, and the end of all
// of it; a poll that answers what it waited for; and the two mixes of one song
// the comparison suites play.
import { execFile } from 'node:child_process'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { launch } from './harness.mjs'
import { FFMPEG, removeDir, startApp, tempDir } from './app.mjs'

const run = promisify(execFile)

/**
 * Temporary data and watch folders (`fill(watch)` puts the suite's exports
 * there before the application starts), the application under its test host
 * and a browser. stop() ends them and removes both folders.
 */
export async function startSuite(prefix, fill = async () => {}) {
  const suite = {
    data: await tempDir(`${prefix}-data-`),
    watch: await tempDir(`${prefix}-watch-`),
    app: undefined,
    browser: undefined,
    async stop() {
      await suite.browser?.close()
      await suite.app?.stop()
      await removeDir(suite.data)
      await removeDir(suite.watch)
    },
  }
  try {
    await fill(suite.watch)
    suite.app = await startApp(suite.data)
    suite.browser = await launch()
  } catch (e) {
    await suite.stop()
    throw e
  }
  return suite
}

/** Polls `fn` every 250 ms until it answers something truthy, and answers that. */
export async function until(what, fn, timeoutMs) {
  const end = Date.now() + timeoutMs
  for (;;) {
    const v = await fn()
    if (v) return v
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 250))
  }
}

// A pulse with a melody on top; the second mix is later by 0.25 s and quieter.
const MUSIC = 'aevalsrc=0.5*sin(2*PI*110*t)*exp(-8*mod(t\\,0.5))+0.25*sin(2*PI*(440+110*floor(mod(t\\,4)))*t):s=44100:d=20'

/** "Paper Lanterns mix 1.wav" and "Paper Lanterns mix 2.wav" in `folder`. */
export async function makeMixes(folder) {
  await Promise.all([
    run(FFMPEG, ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', MUSIC, '-ac', '2', join(folder, 'Paper Lanterns mix 1.wav')]),
    run(FFMPEG, ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', MUSIC, '-af', 'adelay=250|250,volume=0.6', '-ac', '2', join(folder, 'Paper Lanterns mix 2.wav')]),
  ])
}
