// End to end with a real phone: Debian's chromium as the paired phone, the
// desktop program (`--test-host`, over a real core), the meeting point's
// stand-in and, when asked, a STUN responder, all inside a network namespace
// the run makes for itself: loopback plus a veth pair with both ends inside
// (chromium gathers host candidates only on an interface with a route), so
// no packet leaves the namespace.
//
//   import { enterNamespace, startHarness } from './phone_harness.mjs';
//   enterNamespace();               // re-runs this script inside; exits 77 (skip) where none can be made
//   const h = await startHarness({ quillmate, standin, mdns, stun });
//   const phone = await h.pairPhone('Zoë’s phone');   // paired through the desktop's link
//   await phone.connect('s1');      // offer; the answer is taken when it comes
//   await phone.waitConnected('s1');
//   phone.page                      // the phone's playwright page (window.phone, see phone_page.mjs)
//   await h.desktop.call('phones'); // any command of the desktop's command layer
//   await h.log.wait(/connected on the same network/);
//   const relay = await phone.connectThroughRelay('s2', { toDesktop: { loss: 0.05, delayMs: 20 }, toPhone: {...} });
//   await relay.counts();           // what the relay received, sent, lost, ... each way
//   h.desktopPid                    // the desktop program's process id, for /proc
//   await h.stop();                 // then h.desktopEnd is {code, signal} and
//   h.sanitizerReports()            // lists what the sanitizers said, if anything
//
// A run's scripts mostly go through the two wrappers instead:
//   await runPhoneTest(400_000, async () => {      // the outer deadline, exit 1 on any failure
//     await withHarness(options, async (h) => {...}); // the log on failure, then a clean end checked
//   });
//
// startHarness options: `quillmate`, `standin` and `relay`, the executables
// (the desktop program, peer_meeting_standin, peer_udp_relay);
// `mdns` lets chromium hide its addresses behind .local names; `stun` starts
// the STUN responder (true, or its options: {mapped, silent}) and has the
// stand-in name it in every "ready"; `env` adds to the desktop's environment.
// Everything started is ended by its own id in stop().
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startStandin } from './meeting_e2e.mjs';
import { startStunResponder } from './stun_responder.mjs';
import { poll as pollEvery } from './poll.mjs';
import { startTestHost } from './test_host.mjs';

export const SKIP = 77;
const INNER = 'PHONE_E2E_INNER';
const HERE = dirname(fileURLToPath(import.meta.url));
// The desktop's and chromium's address on the veth pair.
export const LOCAL_IP = '10.99.0.1';

/**
 * Outside a namespace: runs this very script again inside a new one and
 * exits with its status (77 with the reason when namespaces can't be made).
 * Inside: brings up loopback and the veth pair, then returns.
 */
export function enterNamespace() {
  if (process.env[INNER]) {
    const steps = [
      ['link', 'set', 'lo', 'up'],
      ['link', 'add', 'v0', 'type', 'veth', 'peer', 'name', 'v1'],
      ['addr', 'add', `${LOCAL_IP}/24`, 'dev', 'v0'],
      ['link', 'set', 'v1', 'up'],
      ['link', 'set', 'v0', 'up'],
      ['route', 'add', 'default', 'via', '10.99.0.2', 'dev', 'v0'],
    ];
    for (const step of steps) {
      const r = spawnSync('ip', step, { encoding: 'utf8' });
      if (r.status !== 0) {
        console.log(`skipped: the namespace's network can't be made (ip ${step.join(' ')}: ${r.error ?? r.stderr.trim()})`);
        process.exit(SKIP);
      }
    }
    return;
  }
  const probe = spawnSync('unshare', ['-n', '--', 'true'], { encoding: 'utf8' });
  if (probe.status !== 0) {
    console.log(`skipped: network namespaces can't be made here (unshare -n: ${probe.error ?? probe.stderr.trim()})`);
    process.exit(SKIP);
  }
  const r = spawnSync('unshare', ['-n', '--', process.execPath, ...process.execArgv, ...process.argv.slice(1)], {
    stdio: 'inherit',
    env: { ...process.env, [INNER]: '1' },
  });
  process.exit(r.status ?? 1);
}

/** Polls `fn` every 50 ms until it gives a truthy value; throws after `timeoutMs`. */
export const poll = (what, fn, timeoutMs = 30_000) => pollEvery(what, fn, timeoutMs, 50);

/** The SHA-256 of every file in `dir` by name: taken before and after, it shows the run wrote none of them. */
export function checksums(dir) {
  return Object.fromEntries(readdirSync(dir).sort().map((n) => [n, createHash('sha256').update(readFileSync(join(dir, n))).digest('hex')]));
}

// The desktop program, its standard error kept as its log.
function startDesktop(exe, root, env) {
  const { host: child, base: listening } = startTestHost(exe, root, env, { stderr: 'pipe' });
  let text = '';
  child.stderr.on('data', (d) => {
    text += d;
    if (process.env.PHONE_E2E_VERBOSE) process.stderr.write(d);
  });
  const base = listening.catch((e) => {
    throw new Error(`${e.message}\n${text}`);
  });
  const log = {
    text: () => text,
    /** Lines written so far that match `re`. */
    lines: (re) => text.split('\n').filter((l) => re.test(l)),
    /** The first line matching `re`, waited for. */
    wait: (re, timeoutMs = 30_000) => poll(`a log line matching ${re}`, () => log.lines(re)[0], timeoutMs),
  };
  return { child, base, log };
}

// The phone's page and its modules, on a loopback origin of their own.
async function servePhonePage() {
  const files = { '/phone_page.mjs': 1, '/phone_crypto.mjs': 1, '/phone_pairing.mjs': 1, '/phone_client.mjs': 1 };
  const server = http.createServer((req, res) => {
    if (files[req.url]) {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(readFileSync(join(HERE, req.url)));
    } else {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><title>phone</title><script type="module" src="/phone_page.mjs"></script>');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

/** Starts the namespace's parts; see the top of this file. */
export async function startHarness({ quillmate, standin, relay, mdns = false, stun = false, env = {} }) {
  const root = mkdtempSync(join(tmpdir(), 'phone-e2e-'));
  const stops = [];
  const h = { root, stun: null, log: null, relayExe: relay, stops };
  h.sanitizerReports = () => h.log?.lines(/ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: /) ?? [];
  h.stop = async () => {
    for (const stop of stops.splice(0).reverse()) await Promise.resolve().then(stop).catch(() => {});
    rmSync(root, { recursive: true, force: true });
  };
  try {
    if (stun) {
      h.stun = await startStunResponder(stun === true ? {} : stun);
      stops.push(() => h.stun.stop());
    }
    h.meeting = await startStandin(standin, h.stun ? { iceServers: [{ urls: h.stun.url }] } : {});
    stops.push(() => h.meeting.stop());

    const desktop = startDesktop(quillmate, root, { VELMARO_MEETING_URL: h.meeting.url, VELMARO_APP_URL: 'https://phone.example.test/', ...env });
    stops.push(async () => (h.desktopEnd = await stopChild(desktop.child)));
    h.log = desktop.log;
    h.desktopPid = desktop.child.pid;
    const base = await desktop.base;

    const args = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'];
    if (!mdns) args.push('--disable-features=WebRtcHideLocalIpsWithMdns');
    h.browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args });
    stops.push(() => h.browser.close());

    // The desktop's command layer, through its test host's page.
    const desk = await h.browser.newPage();
    await desk.goto(base + 'index.html');
    await poll("the desktop page's shell", () => desk.evaluate(() => window.shell !== undefined), 20_000);
    await desk.evaluate(() => Promise.all(['pair-request', 'pairing-done', 'phones-changed', 'peer-status-changed'].map((n) => shell.listen(n))));
    h.desktop = {
      page: desk,
      call: (name, args) => desk.evaluate(([n, a]) => shell.call(n, a), [name, args]),
      events: (name) => desk.evaluate((n) => shell.events.filter((e) => e.name === n).map((e) => e.payload), name),
    };
    await poll('the meeting point connected', async () => (await h.desktop.call('peer_status')).meeting === 'connected', 30_000);

    h.phoneServer = await servePhonePage();
    stops.push(() => new Promise((r) => h.phoneServer.close(r)));
    h.pairPhone = (name) => pairPhone(h, name);
    return h;
  } catch (e) {
    await h.stop();
    throw e;
  }
}

/**
 * Runs `body(h)` over a harness started with `options`. When it fails, the
 * desktop's log is printed and everything stopped before the error goes on;
 * when it passes, the desktop must end cleanly when told to, with nothing
 * from the sanitizers.
 */
export async function withHarness(options, body) {
  const h = await startHarness(options);
  try {
    await body(h);
  } catch (e) {
    console.error(h.log?.text());
    await h.stop();
    throw e;
  }
  await h.stop();
  assert.deepEqual(h.sanitizerReports(), []);
  assert.deepEqual(h.desktopEnd, { code: 0, signal: null });
}

/** Runs a script's `main` within `timeoutMs`; a failure or the deadline prints why and exits 1. */
export async function runPhoneTest(timeoutMs, main) {
  const deadline = setTimeout(() => {
    console.error('timed out');
    process.exit(1);
  }, timeoutMs);
  try {
    await main();
    clearTimeout(deadline);
  } catch (e) {
    console.error(e);
    process.exit(1);
  }
}

// Ends a child by its id; resolves with how it ended.
async function stopChild(child) {
  if (child.exitCode === null && child.signalCode === null) {
    const ended = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
    await ended;
    clearTimeout(timer);
  }
  return { code: child.exitCode, signal: child.signalCode };
}

// A new phone page paired with the desktop: the phone asks, the desktop allows.
async function pairPhone(h, name) {
  const offer = await h.desktop.call('pairing_start');
  const page = await h.browser.newPage();
  page.on('pageerror', (e) => console.error(`phone page: ${e}`));
  await page.goto(`http://127.0.0.1:${h.phoneServer.address().port}/`);
  await poll('the phone page', () => page.evaluate(() => window.phoneReady === true), 20_000);
  const before = (await h.desktop.events('pair-request')).length;
  const paired = page.evaluate(([link, n]) => window.phone.pair(link, n), [offer.url, name]);
  paired.catch(() => {});
  const request = await poll('the pair request', async () => (await h.desktop.events('pair-request'))[before], 30_000);
  if (request.phoneName !== name) throw new Error(`the desktop was asked for ${request.phoneName}`);
  await h.desktop.call('pairing_respond', { requestId: request.requestId, allow: true });
  const deviceId = await paired;
  const status = (sid) => page.evaluate((s) => window.phone.status(s), sid);
  return {
    name,
    deviceId,
    page,
    /** Offers a connection for `sid` (options: see phone_page.mjs). */
    connect: (sid, options = {}) => page.evaluate(([s, o]) => window.phone.connect(s, o), [sid, options]),
    /** Sends a raw signal object, sealed. */
    signal: (message) => page.evaluate((m) => window.phone.signal(m), message),
    status,
    /** Every signal from the desktop so far, opened. */
    signals: () => page.evaluate(() => window.phone.signals()),
    waitSignal: (pred, what = 'a signal', timeoutMs = 30_000) =>
      poll(what, async () => (await page.evaluate(() => window.phone.signals())).find(pred), timeoutMs),
    /** Waits until both channels of `sid` are open. */
    waitConnected: (sid, timeoutMs = 30_000) =>
      poll(`session ${sid} connected`, async () => {
        const s = await status(sid);
        return s && s.ctl === 'open' && s.bytes === 'open' && s;
      }, timeoutMs),
    close: (sid) => page.evaluate((s) => window.phone.close(s), sid),
    connectThroughRelay: (sid, shapes) => connectThroughRelay(h, page, sid, shapes),
  };
}

// The relay program between the desktop's socket at `port` and chromium.
async function startRelay(h, port, { toDesktop = {}, toPhone = {}, seed = 1 }) {
  if (!h.relayExe) throw new Error('startHarness was given no relay program');
  const child = spawn(h.relayExe, [LOCAL_IP, LOCAL_IP, String(port), JSON.stringify(toDesktop), JSON.stringify(toPhone), String(seed)],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  h.stops.push(() => stopChild(child));
  const lines = [];
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (l) => (waiting.length ? waiting.shift()(JSON.parse(l)) : lines.push(JSON.parse(l))));
  const next = () => new Promise((resolve, reject) => {
    if (lines.length) return resolve(lines.shift());
    waiting.push(resolve);
    setTimeout(() => reject(new Error('the relay did not answer')), 10_000);
  });
  const ports = await next();
  return {
    ...ports,
    /** {towardTarget, towardFront}: each {received, sent, lost, duplicated, overflowed}. */
    counts: () => {
      child.stdin.write('\n');
      return next();
    },
    stop: () => stopChild(child),
  };
}

// Offers `sid` without candidates of its own and answers it with the
// desktop's answer rewritten to name only the relay, so each side knows the
// other only as the relay: every datagram passes through it.
async function connectThroughRelay(h, page, sid, shapes = {}) {
  await page.evaluate((s) => window.phone.connect(s, { takeAnswer: false, trickle: false }), sid);
  const answer = await poll(`the answer for ${sid}`, async () =>
    (await page.evaluate(() => window.phone.signals())).find((s) => s.sid === sid && s.t === 'answer'));
  const host = answer.sdp.match(new RegExp(`^a=candidate:\\S+ 1 udp \\d+ ${LOCAL_IP.replaceAll('.', '\\.')} (\\d+) typ host`, 'm'));
  if (!host) throw new Error(`no host candidate on ${LOCAL_IP} in the answer:\n${answer.sdp}`);
  const relay = await startRelay(h, Number(host[1]), shapes);
  const lines = answer.sdp.split('\r\n').filter((l) => !l.startsWith('a=candidate:'));
  const end = lines.indexOf('a=end-of-candidates');
  lines.splice(end < 0 ? lines.length - 1 : end, 0, `a=candidate:1 1 udp 2130706431 ${LOCAL_IP} ${relay.front} typ host`);
  await page.evaluate(([s, sdp]) => window.phone.answer(s, sdp), [sid, lines.join('\r\n')]);
  return relay;
}
