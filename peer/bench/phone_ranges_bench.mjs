// One phone's byte-range throughput from the desktop program to chromium on
// loopback, against chromium-to-chromium data-channel throughput with the
// same frame size and the same flow-control limit, in the same run, turn
// about; and the "ctl" ping round trip while each transfer runs. Prints the
// machine's load. Runs in a network namespace of its own (phone_harness.mjs).
//   node phone_ranges_bench.mjs <quillmate executable> <meeting stand-in> <udp relay> [MiB per turn] [turns]
import { spawnSync } from 'node:child_process';
import { mkdirSync, statSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { enterNamespace, poll, startHarness } from './phone_harness.mjs';

enterNamespace();
const [quillmate, standin, relay, mibArg = '48', turnsArg = '3'] = process.argv.slice(2);
const MIB = Number(mibArg);
const TURNS = Number(turnsArg);

function makeExport(path, seconds) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=330:duration=${seconds}`,
    '-f', 'lavfi', '-i', `anoisesrc=duration=${seconds}:amplitude=0.05:seed=3`, '-filter_complex', 'amix=inputs=2',
    '-ar', '44100', '-ac', '2', path], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ffmpeg: ${r.stderr}`);
}

const load = () => loadavg().map((l) => l.toFixed(1)).join(' ');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// In the page: `bytes` from the desktop by whole-copy gets one after
// another, with a "ctl" ping every 20 ms meanwhile.
async function desktopTurn(page, key, bytes) {
  return page.evaluate(async ([k, total]) => {
    const c = window.phone.serving('s1');
    const rtts = [];
    let running = true;
    const pinger = (async () => {
      while (running) {
        const t = performance.now();
        await c.ask({ t: 'ping' });
        rtts.push(performance.now() - t);
        await new Promise((r) => setTimeout(r, 20));
      }
    })();
    const t0 = performance.now();
    let moved = 0;
    while (moved < total) {
      const r = await c.get({ key: k, start: 0 });
      if (!r.done || r.short) throw new Error(`a get ended with ${JSON.stringify({ ...r, data: undefined })}`);
      moved += r.data.length;
    }
    const seconds = (performance.now() - t0) / 1000;
    running = false;
    await pinger;
    return { mibps: moved / 1048576 / seconds, rtts };
  }, [key, bytes]);
}

// In the page: two connections of chromium's own, one sending frames of
// 16384 bytes on "bytes" while at most 262143 bytes wait in its buffer,
// with "ctl" pings echoed by the other side meanwhile.
async function chromiumTurn(page, bytes) {
  return page.evaluate(async (total) => {
    const a = new RTCPeerConnection();
    const b = new RTCPeerConnection();
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
    const data = a.createDataChannel('bytes');
    const ctl = a.createDataChannel('ctl');
    data.binaryType = 'arraybuffer';
    let received = 0;
    let finished;
    const done = new Promise((r) => (finished = r));
    b.ondatachannel = ({ channel }) => {
      channel.binaryType = 'arraybuffer';
      if (channel.label === 'ctl') channel.onmessage = (m) => channel.send(m.data);
      else channel.onmessage = () => {
        received += 16376;  // the data bytes a desktop frame of this size carries
        if (received >= total) finished();
      };
    };
    await a.setLocalDescription();
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription();
    await a.setRemoteDescription(b.localDescription);
    await Promise.all([data, ctl].map((ch) => new Promise((r) => (ch.readyState === 'open' ? r() : ch.addEventListener('open', r, { once: true })))));

    const rtts = [];
    let running = true;
    const pinger = (async () => {
      while (running) {
        const t = performance.now();
        await new Promise((r) => {
          ctl.addEventListener('message', r, { once: true });
          ctl.send('ping');
        });
        rtts.push(performance.now() - t);
        await new Promise((r) => setTimeout(r, 20));
      }
    })();
    const frame = new Uint8Array(16384);
    data.bufferedAmountLowThreshold = 131072;
    const t0 = performance.now();
    let sent = 0;
    while (sent < total) {
      while (sent < total && data.bufferedAmount <= 262143) {
        data.send(frame);
        sent += 16376;
      }
      if (sent < total) await new Promise((r) => data.addEventListener('bufferedamountlow', r, { once: true }));
    }
    await done;
    const seconds = (performance.now() - t0) / 1000;
    running = false;
    await pinger;
    a.close();
    b.close();
    return { mibps: received / 1048576 / seconds, rtts };
  }, bytes);
}

const h = await startHarness({ quillmate, standin, relay });
try {
  const exports = join(h.root, 'exports');
  mkdirSync(exports);
  makeExport(join(exports, 'Long take.wav'), 300);
  await h.desktop.call('add_folder', { path: exports });
  const [key] = await poll('a ready version', async () => {
    const library = await h.desktop.call('library');
    const ready = library.songs.flatMap((s) => s.versions).filter((v) => v.ready).map((v) => v.assetKey);
    return ready.length === 1 && ready;
  }, 300_000);
  await poll('the core idle', async () => (await h.desktop.call('status')).phase === 'idle', 120_000);
  const size = statSync(join(h.root, 'data', 'cache', 'listen', `${key}.m4a`)).size;

  const phone = await h.pairPhone('Bench phone');
  await phone.connect('s1');
  await phone.waitConnected('s1');
  await phone.page.evaluate(() => window.phone.serving('s1').hello());
  const total = MIB * 1048576;
  console.log(`copy of ${(size / 1048576).toFixed(1)} MiB, ${MIB} MiB per turn, ${TURNS} turns each, load before ${load()}`);

  const desk = [];
  const own = [];
  const deskRtts = [];
  const ownRtts = [];
  for (let turn = 0; turn < TURNS; ++turn) {
    const c = await chromiumTurn(phone.page, total);
    const d = await desktopTurn(phone.page, key, total);
    own.push(c.mibps);
    desk.push(d.mibps);
    ownRtts.push(...c.rtts);
    deskRtts.push(...d.rtts);
    console.log(`  turn ${turn + 1}: desktop ${d.mibps.toFixed(1)} MiB/s, chromium to chromium ${c.mibps.toFixed(1)} MiB/s, load ${load()}`);
  }
  const p90 = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length * 0.9)];
  const ratio = median(desk) / median(own);
  console.log(`desktop to chromium: median ${median(desk).toFixed(1)} MiB/s; chromium to chromium: median ${median(own).toFixed(1)} MiB/s; ratio ${(ratio * 100).toFixed(0)} % (goal >= 80 %)`);
  console.log(`"ctl" ping during the desktop's transfer: p50 ${median(deskRtts).toFixed(1)} ms, p90 ${p90(deskRtts).toFixed(1)} ms over ${deskRtts.length} (goal p90 < 50 ms); chromium's own: p90 ${p90(ownRtts).toFixed(1)} ms`);
  console.log(`load after ${load()}`);
} catch (e) {
  console.error(e);
  console.error(h.log?.text());
  process.exitCode = 1;
}
await h.stop();
