// The real application under its loopback test host, for the browser tests:
// a temporary data folder, a watch folder with exports made by FFmpeg, and the
// process ended by its id when the test is done.
import { spawn, execFile } from 'node:child_process'
import { mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'

const run = promisify(execFile)
export const EXE = process.env.QUILLMATE_EXE || ''
export const FFMPEG = process.env.QUILLMATE_FFMPEG || 'ffmpeg'

/** A WAV of `seconds` made from an FFmpeg audio source. */
export async function makeExport(path, source, seconds = 24) {
  await run(FFMPEG, ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `${source}:duration=${seconds}`, '-ac', '2', '-ar', '44100', path], { timeout: 60_000 })
}

export async function tempDir(prefix) {
  return mkdtemp(join(tmpdir(), prefix))
}

/** Starts `quillmate_test_app --test-host` (QUILLMATE_EXE) and resolves once it prints its address; `env` adds to its environment. */
export async function startApp(dataDir, { timeoutMs = 60_000, env = {} } = {}) {
  if (!EXE) throw new Error('QUILLMATE_EXE is not set')
  const proc = spawn(EXE, ['--test-host'], {
    // The phone link stays on loopback unless a test names its meeting point.
    env: { ...process.env, VELMARO_DATA_DIR: dataDir, VELMARO_MEETING_URL: 'ws://127.0.0.1:9/none', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let log = ''
  proc.stderr.on('data', (d) => (log = (log + d).slice(-20_000)))
  const url = await new Promise((resolve, reject) => {
    let out = ''
    const timer = setTimeout(() => reject(new Error(`no test host address within ${timeoutMs} ms\n${log}`)), timeoutMs)
    proc.stdout.on('data', (d) => {
      out += d
      const m = /^QUILLMATE_TEST_HOST (http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/)$/m.exec(out)
      if (m) {
        clearTimeout(timer)
        resolve(m[1])
      }
    })
    proc.on('exit', (code, signal) => {
      clearTimeout(timer)
      reject(new Error(`quillmate ended (${code ?? signal}) before listening\n${log}`))
    })
  })
  proc.stdout.resume()
  return {
    url,
    log: () => log,
    /** Queues the folder dialog's next answer. */
    async answerDialog(answer) {
      const res = await fetch(`${url}test/dialog`, { method: 'POST', body: JSON.stringify(answer), headers: { 'Content-Type': 'application/json' } })
      if (!res.ok) throw new Error(`test/dialog answered ${res.status}`)
    },
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return
      const ended = new Promise((r) => proc.once('exit', r))
      proc.kill('SIGTERM')
      const timer = setTimeout(() => proc.kill('SIGKILL'), 10_000)
      await ended
      clearTimeout(timer)
    },
  }
}

export async function removeDir(dir) {
  await rm(dir, { recursive: true, force: true })
}

export { writeFile }

/**
 * Routes the page's command socket through the test: every frame the page
 * sends is kept in `session.sent`; `intercept` may answer a command itself
 * ({ok} or {err}, or a promise of one, to answer later). The shell's updater never runs here: its commands answer
 * as if no update were out, so no test reaches past loopback.
 */
export function ipcRoute(session, intercept = () => undefined) {
  return (ws) => {
    const server = ws.connectToServer()
    ws.onMessage((text) => {
      const msg = JSON.parse(text)
      session.sent.push(msg)
      const answer = intercept(msg) ?? (/^plugin:(updater|process)\|/.test(msg.cmd ?? '') ? { ok: null } : undefined)
      if (answer === undefined) server.send(text)
      else Promise.resolve(answer).then((a) => ws.send(JSON.stringify({ id: msg.id, ...a })))
    })
  }
}
