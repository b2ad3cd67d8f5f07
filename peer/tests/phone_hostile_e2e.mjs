// A hostile paired chromium phone against the desktop program over a real
// core, while a second phone keeps asking (a ping every 250 ms, a range
// checked by SHA-256 every 2 s): operation ids of 250,000 bytes, song names
// of 250,000 characters, hundreds of problem files with deep paths behind
// its hello, and links planted among the listening copies. Each is refused
// or bounded, the second phone
// is served throughout, the program's descriptors come back to where they
// were, and the exports and both databases are left intact.
//   node phone_hostile_e2e.mjs <quillmate executable> <meeting stand-in> <udp relay>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { checksums, enterNamespace, poll, runPhoneTest, withHarness } from './phone_harness.mjs';

enterNamespace();
const [quillmate, standin, relay] = process.argv.slice(2);

const BROKEN = 300;

function makeExport(path, frequency, seconds = 21) {
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=${frequency}:duration=${seconds}:sample_rate=22050`,
    '-f', 'lavfi', '-i', `anoisesrc=duration=${seconds}:amplitude=0.05:seed=${frequency}:sample_rate=22050`,
    '-filter_complex', 'amix=inputs=2', '-ac', '1', path]);
}

const sqlite = (db, sql) => execFileSync('sqlite3', ['-cmd', '.timeout 20000', db], { input: sql, encoding: 'utf8' }).trim();
const fileBytes = (path) => ['', '-wal'].reduce((n, s) => n + (statSync(path + s, { throwIfNoEntry: false })?.size ?? 0), 0);

// What the kernel says of the program: its open descriptors and resident memory.
function usage(pid) {
  const rss = Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m)[1]);
  return { fds: readdirSync(`/proc/${pid}/fd`).length, rssMiB: Math.round(rss / 1024) };
}

// A connected phone that said hello; `ask` sends one request and waits for its answer.
async function servedPhone(h, name, sid) {
  const phone = await h.pairPhone(name);
  await phone.connect(sid);
  await phone.waitConnected(sid);
  const hello = await phone.page.evaluate((s) => window.phone.serving(s).hello(), sid);
  phone.hello = hello;
  phone.ask = (request) => phone.page.evaluate(([s, r]) => window.phone.serving(s).ask(r), [sid, request]);
  return phone;
}

// The second phone's steady asking, inside its page until stopped: every
// ping must come back within 5 s and every range with the copy's bytes.
function startSteadyAsking(phone, sid, key, sha) {
  return phone.page.evaluate(([s, k, want]) => {
    const c = window.phone.serving(s);
    const stats = { pings: 0, ranges: 0, slowest: 0, faults: [] };
    const within = (p, ms, what) => Promise.race([p, new Promise((_, no) => setTimeout(() => no(new Error(`${what}: no answer in ${ms} ms`)), ms))]);
    let running = true;
    const pings = (async () => {
      while (running) {
        const t0 = performance.now();
        try {
          const r = await within(c.ask({ t: 'ping' }), 5000, 'ping');
          if (r.t !== 'pong') stats.faults.push(`ping: ${JSON.stringify(r)}`);
        } catch (e) {
          stats.faults.push(String(e));
        }
        stats.slowest = Math.max(stats.slowest, performance.now() - t0);
        stats.pings += 1;
        await new Promise((r) => setTimeout(r, 250));
      }
    })();
    const ranges = (async () => {
      while (running) {
        try {
          const r = await within(c.get({ key: k, start: 0, end: 200_000 }), 20_000, 'range');
          const got = await window.phone.sha256Hex(r.data);
          if (!r.done || r.short || got !== want) stats.faults.push(`range: ${JSON.stringify({ ...r, data: r.data.length })}`);
        } catch (e) {
          stats.faults.push(String(e));
        }
        stats.ranges += 1;
        await new Promise((r) => setTimeout(r, 2000));
      }
    })();
    window.steady = { stats, stop: async () => { running = false; await Promise.all([pings, ranges]); return stats; } };
  }, [sid, key, sha]);
}

async function main() {
  await withHarness({ quillmate, standin, relay }, async (h) => {
    const music = join(h.root, 'music');
    mkdirSync(music);
    makeExport(join(music, 'Night Drive v1.wav'), 220);
    makeExport(join(music, 'Harbour Lights v1.wav'), 523);
    // Files that FFmpeg can't read, deep in folders of long names: one
    // problem file each, every error some kilobytes long.
    const broken = join(h.root, 'broken');
    let deep = broken;
    for (let level = 0; level < 8; ++level) deep = join(deep, `${'folder '.repeat(28)}${level}`);
    mkdirSync(deep, { recursive: true });
    // An ID3 tag makes it an MP3 to the scan; nothing after it is audio.
    const id3 = Buffer.from([0x49, 0x44, 0x33, 3, 0, 0, 0, 0, 0, 10]);
    for (let i = 0; i < BROKEN; ++i)
      writeFileSync(join(deep, `${'take '.repeat(40)}${String(i).padStart(3, '0')}.mp3`), Buffer.concat([id3, Buffer.from(`not audio ${i}`.repeat(50))]));
    const before = { music: checksums(music), broken: checksums(deep) };
    const data = join(h.root, 'data');
    const libraryDb = join(data, 'library.sqlite3');
    const peersDb = join(data, 'peers.sqlite3');
    const listen = join(data, 'cache', 'listen');

    await h.desktop.call('add_folder', { path: music });
    await h.desktop.call('add_folder', { path: broken });
    let seen = '';
    const library = await poll('two ready versions and every problem file', async () => {
      const status = await h.desktop.call('status');
      const lib = await h.desktop.call('library');
      const ready = lib.songs.flatMap((s) => s.versions).filter((v) => v.ready);
      seen = `${status.phase}, ${status.errors.length} problem files, ${ready.length} ready`;
      return status.phase === 'idle' && status.errors.length === BROKEN && ready.length === 2 && lib;
    }, 300_000).catch((e) => {
      throw new Error(`${e.message} (last seen: ${seen})`);
    });
    const key = library.songs[0].versions[0].assetKey;
    const copy = readFileSync(join(listen, `${key}.m4a`));
    const sha = execFileSync('sha256sum', { input: copy.subarray(0, 200_000) }).toString().split(' ')[0];

    const steady = await servedPhone(h, 'Bo’s phone', 'b1');
    const hostile = await servedPhone(h, 'Mallory’s phone', 'm1');
    await startSteadyAsking(steady, 'b1', key, sha);
    const start = usage(h.desktopPid);
    console.log(`  the program at the start: ${start.fds} descriptors, ${start.rssMiB} MiB`);

    // The problem files behind a hello: the first 100 in path order, the
    // hello within what phones advertise; the desktop's window has them all.
    const desk = await h.desktop.call('status');
    const errors = hostile.hello.status.errors;
    const helloBytes = JSON.stringify(hostile.hello).length;
    const deskBytes = JSON.stringify(desk.errors).length;
    console.log(`  hello: ${errors.length} of ${desk.errors.length} problem files, ${helloBytes} bytes (the window's list: ${deskBytes} bytes)`);
    assert.ok(errors.length > 0 && errors.length <= 100, `${errors.length}`);
    assert.deepEqual(errors, desk.errors.slice(0, errors.length));
    assert.ok(helloBytes < 262_144, `${helloBytes}`);
    assert.ok(deskBytes > 262_144, `${deskBytes}`);

    // Corrections under operation ids of 250,000 bytes: refused, nothing kept.
    const peersBefore = fileBytes(peersDb);
    for (let i = 0; i < 40; ++i) {
      const r = await hostile.ask({ t: 'correct', opId: `${i}`.padEnd(250_000, 'o'), decision: { kind: 'split', assetKey: 'nope' } });
      assert.equal(r.code, 'bad_request', JSON.stringify(r).slice(0, 200));
    }
    const ok = await hostile.ask({ t: 'correct', opId: 'o'.repeat(128), decision: { kind: 'split', assetKey: 'nope' } });
    assert.equal(ok.t, 'correct.reject', JSON.stringify(ok).slice(0, 200));
    const grown = fileBytes(peersDb) - peersBefore;
    console.log(`  40 corrections with 250,000-byte operation ids refused; peers.sqlite3 grew ${grown} bytes`);
    assert.ok(grown < 65_536, `${grown} bytes`);
    assert.equal(sqlite(peersDb, 'SELECT max(length(op_id)) FROM applied_ops;'), '128');

    // Songs renamed to 250,000 characters: each refused with its reason,
    // from a phone and from the desktop alike; the library stays small.
    const long = 'x'.repeat(250_000);
    for (let i = 0; i < 16; ++i) {
      const song = library.songs[i % library.songs.length];
      const r = await hostile.ask({ t: 'correct', opId: `rename-${i}`, decision: { kind: 'rename', songId: song.id, name: long } });
      assert.deepEqual([r.t, r.reason], ['correct.reject', "a song name can't be longer than 120 characters"]);
    }
    const refused = await h.desktop.page.evaluate((id) => shell.call('apply', { decision: { kind: 'rename', songId: id, name: 'y'.repeat(121) } })
      .then(() => 'applied', (e) => String(e)), library.songs[0].id);
    assert.match(refused, /a song name can't be longer than 120 characters/);
    const fits = await h.desktop.call('apply', { decision: { kind: 'rename', songId: library.songs[0].id, name: '🎵'.repeat(60) } });
    assert.equal(fits.songs.find((s) => s.id === library.songs[0].id).name, '🎵'.repeat(60));
    for (const phone of [hostile, steady]) {
      const lib = await phone.ask({ t: 'library.get' });
      assert.equal(lib.t, 'library', JSON.stringify(lib).slice(0, 200));
      assert.ok(lib.library.songs.every((s) => [...s.name].length <= 120));
    }
    console.log('  16 renames to 250,000 characters refused; both phones still get the library');

    // Links planted among the listening copies, to a file outside the cache,
    // under key-shaped names: neither its bytes nor its index are served.
    const secret = join(h.root, 'secret.m4a');
    writeFileSync(secret, 'secret bytes'.repeat(1000));
    const planted = `${'ab'.repeat(16)}-12000`;
    symlinkSync(secret, join(listen, `${planted}.m4a`));
    symlinkSync(join(listen, `${key}.json`), join(listen, `${planted}.json`));
    const got = await hostile.page.evaluate((k) => window.phone.serving('m1').get({ key: k, start: 0 }), planted);
    assert.equal(got.error, 'not_found', JSON.stringify({ ...got, data: got.data?.length }));
    assert.equal((await hostile.ask({ t: 'index.get', key: planted })).code, 'not_found');

    // A few rounds at least, however quickly the attacks went.
    await poll('three ranges of the second phone', () => steady.page.evaluate(() => window.steady.stats.ranges >= 3), 60_000);
    const stats = await steady.page.evaluate(() => window.steady.stop());
    console.log(`  the second phone meanwhile: ${stats.pings} pings (slowest ${Math.round(stats.slowest)} ms), ${stats.ranges} ranges checked`);
    assert.deepEqual(stats.faults, []);

    const end = usage(h.desktopPid);
    console.log(`  the program at the end: ${end.fds} descriptors, ${end.rssMiB} MiB`);
    assert.ok(end.fds <= start.fds + 4, `${start.fds} -> ${end.fds} descriptors`);

    assert.deepEqual(checksums(music), before.music);
    assert.deepEqual(checksums(deep), before.broken);
    for (const db of [libraryDb, peersDb]) assert.equal(sqlite(db, 'PRAGMA integrity_check;'), 'ok', db);
    assert.deepEqual(h.log.lines(/connection error|disconnected|write failed|asks faster/), []);
    console.log('ok: a hostile phone refused and bounded, the other served');
  });
}

await runPhoneTest(560_000, main);
