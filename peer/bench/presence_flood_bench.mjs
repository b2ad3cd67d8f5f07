// A meeting point floods the desktop with "presence" messages for a paired
// phone, as fast as the stand-in writes them; right after, the user removes
// another paired phone and quits: how long the Remove waits for its answer,
// and how long the quit takes. Two real phones (chromium) pair
// through the desktop's link first. Runs in a network namespace of its own
// (phone_harness.mjs); run it from a build's peer/phone_e2e after its npm ci.
//   node presence_flood_bench.mjs <desktop test program> <meeting stand-in> [presences] [runs]
import { loadavg } from 'node:os';
import { enterNamespace, poll, startHarness } from './phone_harness.mjs';

enterNamespace();
const [quillmate, standin, countArg = '20000', runsArg = '3'] = process.argv.slice(2);
const PRESENCES = Number(countArg);
const RUNS = Number(runsArg);

const load = () => loadavg().map((l) => l.toFixed(1)).join(' ');
const gone = (pid) => {
  try {
    process.kill(pid, 0);
    return false;
  } catch {
    return true;
  }
};

async function run() {
  const h = await startHarness({ quillmate, standin });
  try {
    const flooded = await h.pairPhone('Flooded phone');
    const removed = await h.pairPhone('Removed phone');
    const base = Date.parse('2026-01-01T00:00:00.000Z');
    const texts = [];
    for (let i = 0; i < PRESENCES; ++i)
      texts.push(JSON.stringify({ t: 'presence', id: flooded.deviceId, online: i % 2 === 0,
                                  lastSeenAt: new Date(base + i).toISOString() }));
    await h.meeting.flood(texts);
    // The user's Remove once the stand-in has written the flood.
    const t0 = performance.now();
    await h.desktop.call('remove_phone', { deviceId: removed.deviceId });
    const removeMs = performance.now() - t0;
    // Then quits.
    const t1 = performance.now();
    process.kill(h.desktopPid, 'SIGTERM');
    await poll('the desktop ended', async () => gone(h.desktopPid), 60_000);
    const quitMs = performance.now() - t1;
    return { removeMs, quitMs };
  } finally {
    await h.stop();
  }
}

const results = [];
for (let i = 0; i < RUNS; ++i) {
  const r = await run();
  results.push(r);
  console.log(`run ${i + 1}: Remove answered in ${r.removeMs.toFixed(0)} ms, quit in ${r.quitMs.toFixed(0)} ms (load ${load()})`);
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`${PRESENCES} presences: Remove median ${median(results.map((r) => r.removeMs)).toFixed(0)} ms, ` +
            `quit median ${median(results.map((r) => r.quitMs)).toFixed(0)} ms`);
