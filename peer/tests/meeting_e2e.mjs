// The meeting point's stand-in and the scripted phone as child processes,
// for end-to-end tests of the desktop: each prints JSON lines, kept here and
// waited on.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

/** The child's JSON lines so far, and a wait for the first that matches. */
export function jsonLines(child, label) {
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (text) => {
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      return;
    }
    lines.push(value);
    for (const w of [...waiters])
      if (w.pred(value)) {
        waiters.splice(waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve(value);
      }
  });
  child.on('exit', (code, signal) => {
    for (const w of waiters.splice(0)) {
      clearTimeout(w.timer);
      w.reject(new Error(`${label} ended (${code ?? signal}) while waiting for ${w.pred}`));
    }
  });
  return {
    lines,
    next(pred, timeoutMs = 30_000) {
      const seen = lines.find(pred);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const w = { pred, resolve, reject };
        w.timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(w), 1);
          reject(new Error(`${label}: nothing matching ${pred} within ${timeoutMs} ms`));
        }, timeoutMs);
        waiters.push(w);
      });
    },
  };
}

function ended(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((r) => child.once('exit', r));
}

/**
 * The stand-in on 127.0.0.1: `url` for VELMARO_MEETING_URL, `away()` and `back()`.
 * `iceServers`, when given, is the list every "ready" names.
 */
export async function startStandin(exe, { iceServers } = {}) {
  const args = iceServers ? ['--ice-servers', JSON.stringify(iceServers)] : [];
  const child = spawn(exe, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const out = jsonLines(child, 'meeting stand-in');
  const { port } = await out.next((l) => typeof l.port === 'number', 20_000);
  const count = (verb) => out.lines.filter((l) => l.event === verb).length;
  // Resolves once the stand-in has done it, to the line that reports it.
  const command = async (verb, reported = verb, args = {}) => {
    const before = count(reported);
    child.stdin.write(`${JSON.stringify({ do: verb, ...args })}\n`);
    const end = Date.now() + 10_000;
    while (count(reported) <= before) {
      if (Date.now() > end) throw new Error(`the stand-in did not report ${verb}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    return out.lines.filter((l) => l.event === reported)[before];
  };
  return {
    url: `ws://127.0.0.1:${port}/`,
    ...out,
    /** The first message of type `t` the desktop sent. */
    desktopSent: (t, timeoutMs) => out.next((l) => l.event === 'desktop' && l.message?.t === t, timeoutMs),
    away: () => command('away'),
    back: () => command('back'),
    /** Sends `text` as it is to the newest desktop connection; false when none is open. */
    send: async (text) => (await command('send', 'sent', { text })).ok,
    /** Sends every text at once, as fast as the stand-in queues them; false when no connection is open. */
    flood: async (texts) => (await command('send', 'sent', { texts })).ok,
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      await ended(child);
      clearTimeout(timer);
    },
  };
}

const PHONE = fileURLToPath(new URL('./scripted_phone.mjs', import.meta.url));

/** A scripted phone that pairs through `link`; its steps arrive as JSON lines. */
export function startPhone(link, name, { wrongCode = false } = {}) {
  const args = ['--no-warnings', '--experimental-websocket', PHONE, link, name, ...(wrongCode ? ['--wrong-code'] : [])];
  const child = spawn(process.execPath, args, {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  return {
    ...jsonLines(child, 'scripted phone'),
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      await ended(child);
      clearTimeout(timer);
    },
  };
}
