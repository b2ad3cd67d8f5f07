// What one paired phone's misbehaviour costs another, with real chromium
// phones, the desktop program and the meeting point's stand-in in a network
// namespace of its own (phone_harness.mjs), where a ".local" name is never
// answered: its lookup takes the resolver's whole timeout (3 s here, one
// attempt, as RES_OPTIONS sets it for the program).
//  1. Lookups of ended connections: phone A offers 12 connections at once,
//     each naming a ".local" candidate, and hangs them up; then phone B,
//     connected before, asks "library.get". Prints how long B waited.
//  2. An offer flood: phone A sends malformed offers as fast as it can seal
//     them while phone B connects anew every 2 s. Prints how long each of
//     B's answers took after its offer left.
//  3. The stop: SIGTERM while 12 ".local" lookups are still unanswered.
//   node phone_fairness_bench.mjs <quillmate executable> <meeting stand-in> <udp relay> [flood seconds]
import { readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { enterNamespace, poll, startHarness } from './phone_harness.mjs';

enterNamespace();
const [quillmate, standin, relay, floodArg = '20'] = process.argv.slice(2);
const FLOOD_S = Number(floodArg);

const load = () => loadavg().map((l) => l.toFixed(1)).join(' ');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${Math.round(x)} ms`;

// A phone connected on `sid` that said hello.
async function servedPhone(h, name, sid) {
  const phone = await h.pairPhone(name);
  await phone.connect(sid);
  await phone.waitConnected(sid);
  await phone.page.evaluate((s) => window.phone.serving(s).hello(), sid);
  return phone;
}

// Offers `count` connections, each with one ".local" host candidate nobody
// answers, and hangs them up.
async function endedWithLookups(phone, prefix, count) {
  await phone.page.evaluate(async ([p, n]) => {
    for (let i = 0; i < n; ++i) {
      const sid = `${p}${i}`;
      await window.phone.connect(sid, { takeAnswer: false, trickle: false });
      window.phone.signal({ t: 'ice', sid, candidate: { candidate: `candidate:1 1 udp 2122260223 hidden${i}-${p}.local 50000 typ host`, sdpMid: '0', sdpMLineIndex: 0 } });
      window.phone.close(sid);
    }
  }, [prefix, count]);
}

await (async () => {
  const h = await startHarness({ quillmate, standin, relay, env: { RES_OPTIONS: 'timeout:3 attempts:1' } });
  try {
    console.log(`load at the start: ${load()}`);
    const b = await servedPhone(h, 'Bo’s phone', 'b1');
    const a = await h.pairPhone('Mallory’s phone');

    // 1. Ended connections with slow lookups.
    const waits = [];
    for (let round = 0; round < 3; ++round) {
      await endedWithLookups(a, `r${round}-`, 12);
      // The offers and candidates reach the desktop; the lookups start.
      await new Promise((r) => setTimeout(r, 500));
      const took = await b.page.evaluate(async (s) => {
        const t0 = performance.now();
        await window.phone.serving(s).ask({ t: 'library.get' });
        return performance.now() - t0;
      }, 'b1');
      waits.push(took);
      console.log(`  round ${round + 1}: B's library.get behind 12 ended connections' lookups: ${ms(took)}`);
      // Let every lookup of this round run out before the next.
      await new Promise((r) => setTimeout(r, 12_000));
    }
    console.log(`library.get behind ended connections: median ${ms(median(waits))}, max ${ms(Math.max(...waits))}`);

    // 2. A flood of malformed offers beside B connecting every 2 s.
    const baseline = [];
    const connectTimes = async (n, into, label) => {
      for (let i = 0; i < n; ++i) {
        const sid = `${label}${i}`;
        const t0 = Date.now();
        await b.connect(sid);
        await b.waitSignal((s) => s.sid === sid && s.t === 'answer', `the answer for ${sid}`, 120_000);
        into.push(Date.now() - t0);
        b.close(sid);
        await new Promise((r) => setTimeout(r, 2000));
      }
    };
    await connectTimes(3, baseline, 'quiet');
    console.log(`B's answers without a flood: ${baseline.map(ms).join(', ')}`);
    const flood = a.page.evaluate(async (seconds) => {
      const until = performance.now() + seconds * 1000;
      let sent = 0;
      while (performance.now() < until) {
        const batch = [];
        for (let i = 0; i < 50; ++i) batch.push(window.phone.signal({ t: 'offer', sid: `f${sent++}`, sdp: 'v=0\r\nnot an offer' }));
        await Promise.all(batch);
      }
      return sent;
    }, FLOOD_S);
    const during = [];
    await new Promise((r) => setTimeout(r, 1000));
    await connectTimes(Math.max(1, Math.floor((FLOOD_S - 2) / 2.5)), during, 'flood');
    const sent = await flood;
    console.log(`malformed offers sent: ${sent} in ${FLOOD_S} s`);
    console.log(`B's answers during the flood: ${during.map(ms).join(', ')}`);
    console.log(`  median ${ms(median(during))}, max ${ms(Math.max(...during))}`);

    // 3. The stop with 12 lookups unanswered.
    await endedWithLookups(a, 'stop-', 12);
    await new Promise((r) => setTimeout(r, 500));
    const t0 = Date.now();
    process.kill(h.desktopPid, 'SIGTERM');
    const gone = () => {
      try {
        return readFileSync(`/proc/${h.desktopPid}/stat`, 'utf8').split(') ')[1][0] === 'Z';
      } catch {
        return true;
      }
    };
    await poll('the program ended', gone, 30_000);
    console.log(`SIGTERM to the program's end with 12 lookups unanswered: ${ms(Date.now() - t0)}`);
    await h.stop();
    console.log(`it ended ${JSON.stringify(h.desktopEnd)}`);
    console.log(`load at the end: ${load()}`);
  } catch (e) {
    console.error(h.log?.text().slice(-5000));
    await h.stop();
    throw e;
  }
})();
