// A paired chromium phone reads byte ranges of real listening copies from
// the desktop program over a real core: ranges compared by SHA-256 in the
// page, three at once, a cancel, 50 whole copies each closed by its "done",
// 200 reads each of whose heads comes before its first frame,
// keys and ranges a hostile phone sends, thousands of gets at once,
// and a version played through Media Source Extensions from its fragment
// index. The exports the core reads are never written.
//   node phone_ranges_e2e.mjs <quillmate executable> <meeting stand-in> <udp relay>
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { checksums, enterNamespace, poll, runPhoneTest, withHarness } from './phone_harness.mjs';

enterNamespace();
const [quillmate, standin, relay] = process.argv.slice(2);

const FRAME_DATA = 16376;
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// A tone with noise under it, so the encoder spends its whole bitrate.
function makeExport(path, frequency, seconds) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=${frequency}:duration=${seconds}`,
    '-f', 'lavfi', '-i', `anoisesrc=duration=${seconds}:amplitude=0.05:seed=${frequency}`, '-filter_complex', 'amix=inputs=2',
    '-ar', '44100', '-ac', '2', path], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ffmpeg: ${r.stderr}`);
}

// One "get" in the page; the bytes come back as their SHA-256.
const getRange = (phone, sid, request) =>
  phone.page.evaluate(async ([s, req]) => {
    const r = await window.phone.serving(s).get(req);
    return { ...r, data: undefined, length: r.data.length, sha: await window.phone.sha256Hex(r.data) };
  }, [sid, request]);

async function main() {
  await withHarness({ quillmate, standin, relay }, async (h) => {
    const exports = join(h.root, 'exports');
    mkdirSync(exports);
    makeExport(join(exports, 'Night drive v1.wav'), 220, 60);
    makeExport(join(exports, 'Night drive v2.wav'), 220, 61);
    const before = checksums(exports);
    await h.desktop.call('add_folder', { path: exports });
    const keys = await poll('two ready versions', async () => {
      const library = await h.desktop.call('library');
      const ready = library.songs.flatMap((s) => s.versions).filter((v) => v.ready).map((v) => v.assetKey);
      return ready.length === 2 && ready;
    }, 240_000);
    await poll('the core idle', async () => (await h.desktop.call('status')).phase === 'idle', 120_000);
    const listen = join(h.root, 'data', 'cache', 'listen');
    const copies = keys.map((k) => readFileSync(join(listen, `${k}.m4a`)));
    assert.ok(copies[0].length > 64 * FRAME_DATA, `a listening copy of ${copies[0].length} bytes`);
    // Files beside and above the listening copies that no key may reach.
    writeFileSync(join(h.root, 'data', 'cache', 'secret.m4a'), 'secret');
    writeFileSync(join(h.root, 'data', 'secret.m4a'), 'secret');

    const phone = await h.pairPhone('Ada’s phone');
    await phone.connect('s1');
    await phone.waitConnected('s1');
    const hello = await phone.page.evaluate(() => window.phone.serving('s1').hello());
    assert.equal(hello.maxFrame, 16384);

    // Ranges of a real copy, each compared by its SHA-256.
    const [copy] = copies;
    const size = copy.length;
    for (const [start, end] of [[0, undefined], [0, 1], [size - 1, undefined], [FRAME_DATA, 2 * FRAME_DATA + 1],
      [1000, size + 5000], [size - FRAME_DATA, size]]) {
      const r = await getRange(phone, 's1', { key: keys[0], start, end });
      const to = Math.min(end ?? size, size);
      assert.deepEqual(r.head, { end: to, id: r.id, size, start, t: 'head' });
      assert.ok(r.done && !r.short && r.inOrder, JSON.stringify(r));
      assert.equal(r.frames, Math.ceil((to - start) / FRAME_DATA));
      assert.equal(r.sha, sha256(copy.subarray(start, to)), `${start}..${end}`);
    }
    console.log(`  six ranges of a ${size}-byte copy match by SHA-256`);

    // Three at once, of both copies.
    const three = await Promise.all([
      getRange(phone, 's1', { key: keys[0], start: 0 }),
      getRange(phone, 's1', { key: keys[1], start: 0 }),
      getRange(phone, 's1', { key: keys[0], start: 300_000, end: 700_000 }),
    ]);
    assert.deepEqual(three.map((r) => r.sha), [sha256(copies[0]), sha256(copies[1]), sha256(copies[0].subarray(300_000, 700_000))]);
    assert.ok(three.every((r) => r.done && !r.short && r.inOrder));

    // A cancel after three frames: no "done", the frames stop, the id is free again.
    const cancelled = await phone.page.evaluate(async ([key, size]) => {
      const c = window.phone.serving('s1');
      const id = c.nextId();
      let frames = 0;
      let ended = null;
      c.get({ key, start: 0, id, onFrame: (n) => {
        frames = n;
        if (n === 3) c.cancel(id);
      } }).then((r) => (ended = r.done ? 'done' : r.error));
      await new Promise((r) => setTimeout(r, 2000));
      const pong = await c.ask({ t: 'ping' });
      const again = await c.get({ key, start: size - 10, id });
      return { frames, ended, pong: pong.t, again: again.done && again.data.length };
    }, [keys[0], size]);
    assert.equal(cancelled.ended, null, 'a cancelled read got its "done"');
    assert.ok(cancelled.frames >= 3 && cancelled.frames < Math.ceil(size / FRAME_DATA), JSON.stringify(cancelled));
    assert.equal(cancelled.pong, 'pong');
    assert.equal(cancelled.again, 10);
    console.log(`  cancelled after 3 frames: ${cancelled.frames} arrived, no "done"`);

    // 50 whole copies, each closed by its "done". A frame lost on a busy
    // machine is sent again after the "done" has gone out on "ctl", so an early
    // "done" is counted, not failed, as long as the rest of its bytes follow.
    const whole = sha256(copy);
    const t0 = Date.now();
    let early = 0;
    for (let run = 0; run < 50; ++run) {
      const r = await getRange(phone, 's1', { key: keys[0], start: 0 });
      assert.ok(r.done && !r.short, `run ${run}: "done" and ${r.length} of ${size} bytes`);
      assert.ok(r.inOrder && r.sha === whole, `run ${run}`);
      if (r.early) early += 1;
    }
    console.log(`  50 whole copies, ${early} "done" before the last frame (${((50 * size) / 1048576 / ((Date.now() - t0) / 1000)).toFixed(1)} MiB/s)`);

    // 200 reads of 200,000 bytes, three at a time: a phone drops a frame
    // whose head it has not seen, so each read's head must arrive before
    // its first frame.
    const order = await phone.page.evaluate(async ([key, size]) => {
      const c = window.phone.serving('s1');
      const reads = [];
      for (let n = 0; n < 200; n += 3) {
        const batch = [];
        for (let i = n; i < Math.min(n + 3, 200); ++i) {
          const start = (i * 37_813) % (size - 200_000);
          batch.push(c.get({ key, start, end: start + 200_000 }));
        }
        for (const r of await Promise.all(batch))
          reads.push({ done: r.done && !r.short, headAt: r.headAt, firstFrameAt: r.firstFrameAt, beforeHead: r.beforeHead });
      }
      return reads;
    }, [keys[0], size]);
    assert.equal(order.length, 200);
    assert.ok(order.every((r) => r.done), 'a read ended without all its bytes');
    const overtaken = order.filter((r) => r.beforeHead > 0 || r.firstFrameAt < r.headAt);
    const leads = order.map((r) => r.firstFrameAt - r.headAt).sort((a, b) => a - b);
    assert.equal(overtaken.length, 0, `${overtaken.length} of 200 reads had a frame before their head, ` +
      `the first by ${(overtaken[0]?.headAt - overtaken[0]?.firstFrameAt).toFixed(1)} ms`);
    console.log(`  200 reads, every head before its first frame (first frame after the head: ` +
      `min ${leads[0].toFixed(1)} ms, median ${leads[100].toFixed(1)} ms)`);

    // What a hostile phone sends: each refused with its code, nothing
    // outside the listening copies opened, and the connection goes on.
    const hostile = await phone.page.evaluate(async (key) => {
      const c = window.phone.serving('s1');
      const out = {};
      for (const bad of ['../secret', '../../secret', '..', '.', '', 'a/b', `${key}/`, `${key}.m4a`, `../listen/${key}`,
        `${key}\u0000`, 'x'.repeat(100_000), '0123456789abcdef0123456789abcdef-1']) {
        const r = await c.get({ key: bad, start: 0 });
        out[bad.slice(0, 40)] = r.error ?? 'served';
      }
      const raw = {
        overflowStart: `{"t":"get","id":9001,"key":"${key}","start":18446744073709551616}`,
        overflowEnd: `{"t":"get","id":9002,"key":"${key}","start":0,"end":18446744073709551616}`,
        exponent: `{"t":"get","id":9003,"key":"${key}","start":1e3}`,
        lastU64: `{"t":"get","id":9004,"key":"${key}","start":18446744073709551615}`,
        negative: `{"t":"get","id":9005,"key":"${key}","start":-1}`,
      };
      let id = 9001;
      for (const [name, text] of Object.entries(raw)) out[name] = (await c.askRaw(id++, text)).code;
      return out;
    }, keys[0]);
    for (const [name, code] of Object.entries(hostile)) {
      const expected = name === 'lastU64' ? 'bad_range' : /^(overflow|exponent|negative)/.test(name) ? 'bad_request' : 'not_found';
      assert.equal(code, expected, `${JSON.stringify(name)}: ${code}`);
    }

    // Thousands of gets at once: each answered once, every head closed by
    // its "done", the rest refused, and the phone is still served.
    const flood = await phone.page.evaluate(async ([key, size]) => {
      const c = window.phone.serving('s1');
      const ids = Array.from({ length: 3000 }, () => c.nextId());
      const results = await Promise.all(ids.map((id) => c.get({ key, start: size - 20_000, id })));
      const pong = await c.ask({ t: 'ping' });
      const served = results.filter((r) => r.done);
      return {
        served: served.length,
        whole: served.every((r) => !r.short && r.data.length === 20_000),
        refused: results.filter((r) => r.error === 'bad_request').length,
        pong: pong.t,
      };
    }, [keys[0], size]);
    assert.equal(flood.served + flood.refused, 3000, JSON.stringify(flood));
    assert.ok(flood.served >= 32 && flood.whole, JSON.stringify(flood));
    assert.equal(flood.pong, 'pong');
    console.log(`  3000 gets at once: ${flood.served} served, ${flood.refused} refused "bad_request"`);

    // A version played from its fragment index and byte ranges.
    const played = await phone.page.evaluate((key) => window.phone.play('s1', key, 5), keys[1]);
    assert.ok(played.currentTime > 5, JSON.stringify(played));
    console.log(`  played ${played.mime} to ${played.currentTime.toFixed(1)} s from ${played.fragments} of ${played.of} fragments`);

    assert.deepEqual(checksums(exports), before);
    assert.deepEqual(h.log.lines(/connection error|disconnected|write failed/), []);
    console.log('ok: byte ranges of real listening copies to a chromium phone');
  });
}

await runPhoneTest(560_000, main);
