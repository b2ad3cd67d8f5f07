// A paired chromium phone served by the desktop program over "ctl", with a
// real core over exports FFmpeg makes for the run: hello and ping, status
// pushes during a real scan, the library, a comparison and a fragment index
// in their phone form, rescans, corrections (twice, and while the library
// database is locked), a library of 2,000 versions over the phone's
// advertised message size, a request nested 100,000 deep, and the phone
// removed on the desktop.
//   node phone_serve_e2e.mjs <quillmate executable> <meeting stand-in> <udp relay>
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, renameSync, utimesSync } from 'node:fs';
import { join } from 'node:path';
import { checksums, enterNamespace, poll, runPhoneTest, withHarness } from './phone_harness.mjs';

enterNamespace();
const [quillmate, standin, relay] = process.argv.slice(2);

const NAME = 'Zoë’s phone';
const SID = 's1';

// One export: a tone over quiet noise, long enough to count as music.
function makeExport(path, frequency, seconds = 21) {
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=${frequency}:duration=${seconds}:sample_rate=22050`,
    '-f', 'lavfi', '-i', `anoisesrc=duration=${seconds}:amplitude=0.05:seed=${frequency}:sample_rate=22050`,
    '-filter_complex', 'amix=inputs=2', '-ac', '1', path]);
}

function sqlite(db, sql) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 20000', db], { input: sql, encoding: 'utf8' }).trim();
}

// Holds an exclusive lock on the database for `seconds` from another
// process; resolves once it is taken, with {released}, a promise of its end.
async function holdLock(db, seconds) {
  const script = 'import sqlite3, sys, time\n' +
    'c = sqlite3.connect(sys.argv[1], timeout=20, isolation_level=None)\n' +
    "c.execute('BEGIN EXCLUSIVE')\nprint('locked', flush=True)\ntime.sleep(float(sys.argv[2]))\nc.execute('COMMIT')\n";
  const child = spawn('python3', ['-c', script, db, String(seconds)], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  const taken = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('locked')) resolve();
    });
    child.on('exit', (code) => reject(new Error(`the lock holder ended (${code}) before taking the lock`)));
  });
  const released = new Promise((resolve) => child.on('exit', resolve));
  await taken;
  return { released };
}

// Keys in ascending byte order in every object, at every depth.
function keyOrderFaults(value, path = '$') {
  if (Array.isArray(value)) return value.flatMap((v, i) => keyOrderFaults(v, `${path}[${i}]`));
  if (value === null || typeof value !== 'object') return [];
  const keys = Object.keys(value);
  const sorted = [...keys].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const here = keys.join() === sorted.join() ? [] : [`${path}: ${keys.join(',')}`];
  return here.concat(keys.flatMap((k) => keyOrderFaults(value[k], `${path}.${k}`)));
}

// The phone form against the desktop's: the same members and values; 32-bit
// numbers compare as 32-bit values, since the desktop writes them shortest.
function sameValues(phone, desk, path = '$') {
  if (typeof phone === 'number' && typeof desk === 'number') {
    assert.ok(phone === desk || Math.fround(phone) === Math.fround(desk), `${path}: ${phone} against ${desk}`);
    return;
  }
  if (phone === null || desk === null || typeof phone !== 'object') {
    assert.equal(phone, desk, path);
    return;
  }
  assert.deepEqual(Object.keys(phone).sort(), Object.keys(desk).sort(), path);
  for (const k of Object.keys(phone)) sameValues(phone[k], desk[k], `${path}.${k}`);
}

const versionKeys = (lib) => lib.songs.flatMap((s) => s.versions.map((v) => v.assetKey)).sort();
const songOf = (lib, key) => lib.songs.find((s) => s.versions.some((v) => v.assetKey === key));

// The phone's side of "ctl", through the page's shared client
// (phone_client.mjs): every text that arrives from now on, with its arrival time.
async function ctlClient(phone) {
  const page = phone.page;
  await page.evaluate((s) => {
    window.phone.serving(s);
  }, SID);
  const client = {
    /** Sends a request (an object, or text as it is). */
    send: (request) => page.evaluate(([s, t]) => window.phone.serving(s).send(t),
      [SID, typeof request === 'string' ? request : JSON.stringify(request)]),
    /** Everything received from entry `from` on, parsed, with `at` and `size`. */
    since: async (from = 0) => (await page.evaluate(([s, f]) => window.phone.serving(s).received(f), [SID, from]))
      .map((e) => ({ at: e.at, size: e.text.length, text: e.text, msg: JSON.parse(e.text) })),
    count: () => page.evaluate((s) => window.phone.serving(s).receivedCount(), SID),
    /** The first message from entry `from` on that `pred` takes, waited for. */
    wait: (pred, what, from = 0, timeoutMs = 60_000) =>
      poll(what, async () => (await client.since(from)).find(pred), timeoutMs),
    /** Sends the request and waits for the message that answers its id. */
    ask: async (request, timeoutMs = 60_000) => {
      const from = await client.count();
      await client.send(request);
      return client.wait((e) => e.msg.id === request.id, `the answer to ${request.t} ${request.id}`, from, timeoutMs);
    },
  };
  return client;
}

async function serve() {
  await withHarness({ quillmate, standin, relay }, async (h) => {
    const music = join(h.root, 'music');
    const staging = join(h.root, 'staging');
    mkdirSync(music);
    mkdirSync(staging);
    makeExport(join(music, 'Night Drive v1.wav'), 220);
    makeExport(join(music, 'Night Drive v2.wav'), 330);
    makeExport(join(music, 'Harbour Lights v1.wav'), 523);
    const generated = checksums(music);
    const libraryDb = join(h.root, 'data', 'library.sqlite3');
    const listen = join(h.root, 'data', 'cache', 'listen');
    await h.desktop.page.evaluate(() => shell.listen('library-changed'));

    const phone = await h.pairPhone(NAME);
    await phone.connect(SID);
    await phone.waitConnected(SID);
    const ctl = await ctlClient(phone);
    const advertised = Number((await phone.page.evaluate((s) => window.phone.session(s).pc.localDescription.sdp, SID))
      .match(/a=max-message-size:(\d+)/)[1]);

    // Hello, with its members and the status's in key order; a ping.
    const status = await h.desktop.call('peer_status');
    await ctl.send({ t: 'hello', v: 1 });
    const hello = await ctl.wait((e) => e.msg.t === 'hello', 'the hello reply');
    assert.match(hello.text, /^\{"maxFrame":16384,"status":\{"current":(null|"[^"]*"),"done":\d+,"errors":\[\],"lastScanAt":/);
    assert.deepEqual(Object.keys(hello.msg), ['maxFrame', 'status', 't', 'v', 'vantryId', 'vantryName']);
    assert.deepEqual(Object.keys(hello.msg.status), ['current', 'done', 'errors', 'lastScanAt', 'phase', 'queued']);
    assert.deepEqual([hello.msg.v, hello.msg.vantryId, hello.msg.vantryName], [1, status.vantryId, status.vantryName]);
    assert.equal((await ctl.ask({ t: 'ping', id: 1 })).text, '{"id":1,"t":"pong"}');
    assert.equal((await ctl.ask({ t: 'ping', id: 4294967295 })).text, '{"id":4294967295,"t":"pong"}');

    // A real scan: status pushes at most every 500 ms, the last one idle,
    // and library changes pushed.
    const scanFrom = await ctl.count();
    await h.desktop.call('add_folder', { path: music });
    const processed = await poll('the three exports ready', async () => {
      const lib = await h.desktop.call('library');
      const ready = lib.songs.flatMap((s) => s.versions).filter((v) => v.ready);
      return ready.length === 3 && (await h.desktop.call('status')).phase === 'idle' && lib;
    }, 300_000);
    await new Promise((r) => setTimeout(r, 1500));
    const during = await ctl.since(scanFrom);
    const pushes = during.filter((e) => e.msg.t === 'status');
    const gaps = pushes.slice(1).map((p, i) => Math.round(p.at - pushes[i].at));
    console.log(`  ${pushes.length} status pushes during the scan, gaps ${gaps.join(', ')} ms`);
    assert.ok(pushes.length >= 2, `status pushes: ${pushes.length}`);
    // Arrival times carry the phone's own scheduling; the desktop spaces them 500 ms apart.
    assert.ok(Math.min(...gaps) >= 400, `gaps ${gaps}`);
    assert.equal(pushes.at(-1).msg.status.phase, 'idle');
    assert.ok(pushes.every((p) => p.text.startsWith('{"status":{"current":') && p.text.endsWith(',"t":"status"}')));
    assert.ok(during.some((e) => e.text === '{"t":"library.changed"}'), 'no library.changed push');

    // The library in its phone form, value by value against the desktop's
    // (asked again should the core change it in between).
    for (let id = 2; ; id += 100) {
      const desk = await h.desktop.call('library');
      const small = await ctl.ask({ t: 'library.get', id });
      assert.deepEqual(keyOrderFaults(small.msg), []);
      assert.deepEqual(Object.keys(small.msg), ['id', 'library', 't']);
      if (small.msg.library.updatedAt !== desk.updatedAt && id < 300) continue;
      sameValues(small.msg.library, desk);
      break;
    }

    // A comparison of two real versions and a real fragment index.
    const keys = processed.songs.flatMap((s) => s.versions.map((v) => v.assetKey)).slice(0, 2);
    const compared = await ctl.ask({ t: 'compare.get', id: 3, keys });
    assert.equal(compared.msg.t, 'compare', compared.text);
    assert.deepEqual(keyOrderFaults(compared.msg), []);
    assert.equal(compared.msg.compare.refKey, keys[0]);
    assert.deepEqual(compared.msg.compare.versions.map((v) => v.assetKey), keys);
    for (const v of compared.msg.compare.versions) assert.ok(['same', 'onset', 'none'].includes(v.method), v.method);
    const indexed = await ctl.ask({ t: 'index.get', id: 4, key: keys[1] });
    assert.equal(indexed.msg.t, 'index', indexed.text);
    assert.equal(indexed.msg.key, keys[1]);
    assert.deepEqual(keyOrderFaults(indexed.msg), []);
    assert.deepEqual(indexed.msg.index, JSON.parse(readFileSync(join(listen, `${keys[1]}.json`), 'utf8')));
    assert.ok(indexed.msg.index.frags.length > 0);
    assert.equal((await ctl.ask({ t: 'index.get', id: 5, key: '../x' })).text, '{"code":"not_found","id":5,"t":"error"}');

    // A rescan with nothing to do, then one during which an export arrives.
    let t0 = Date.now();
    const idle = await ctl.ask({ t: 'rescan', id: 6 });
    const idleMs = Date.now() - t0;
    assert.equal(idle.text, '{"id":6,"newVersions":0,"t":"rescan"}');
    console.log(`  a rescan with nothing to do answered in ${idleMs} ms`);
    assert.ok(idleMs >= 900 && idleMs < 20_000, `${idleMs} ms`);
    const ember = join(staging, 'Ember v1.wav');
    makeExport(ember, 740);
    // Written a minute ago, so the scan takes it as settled at once.
    const old = new Date(Date.now() - 60_000);
    utimesSync(ember, old, old);
    t0 = Date.now();
    const from = await ctl.count();
    await ctl.send({ t: 'rescan', id: 7 });
    renameSync(ember, join(music, 'Ember v1.wav'));
    const found = await ctl.wait((e) => e.msg.id === 7, 'the second rescan', from, 120_000);
    assert.equal(found.text, '{"id":7,"newVersions":1,"t":"rescan"}');
    console.log(`  a rescan that found one export answered in ${Date.now() - t0} ms`);
    const sums = checksums(music);
    for (const [name, sum] of Object.entries(generated)) assert.equal(sums[name], sum, name);

    // A move from the phone, sent twice: one stored row, two acks, and the
    // desktop's page hears of it and sees the version in its new song.
    let before = await h.desktop.call('library');
    if (!before.songs.some((s) => s.versions.length >= 2)) {
      // The grouping kept every export apart: two of them are merged first.
      before = await h.desktop.call('apply', { decision: { kind: 'merge', songIds: before.songs.slice(0, 2).map((s) => s.id) } });
    }
    const fromSong = before.songs.find((s) => s.versions.length >= 2);
    const toSong = before.songs.find((s) => s.id !== fromSong.id);
    assert.ok(toSong, `one song only: ${JSON.stringify(before.songs.map((s) => s.name))}`);
    const moved = fromSong.versions.at(-1).assetKey;
    const changes = (await h.desktop.events('library-changed')).length;
    const move = { t: 'correct', opId: 'op-move-1', decision: { kind: 'move', assetKey: moved, toSongId: toSong.id } };
    const acks = [await ctl.ask({ ...move, id: 8 }), await ctl.ask({ ...move, id: 9 })];
    for (const ack of acks) {
      assert.equal(ack.msg.t, 'correct.ack', ack.text);
      assert.deepEqual(Object.keys(ack.msg), ['id', 'library', 'opId', 't']);
      assert.equal(songOf(ack.msg.library, moved).id, toSong.id);
    }
    assert.equal(sqlite(libraryDb, "SELECT count(*) FROM grouping_decisions WHERE op_id = 'op-move-1';"), '1');
    assert.equal(sqlite(join(h.root, 'data', 'peers.sqlite3'), "SELECT outcome FROM applied_ops WHERE op_id = 'op-move-1';"), 'ack');
    await poll("the desktop page's library-changed event", async () => (await h.desktop.events('library-changed')).length > changes);
    assert.equal(songOf(await h.desktop.call('library'), moved).id, toSong.id);

    // The same move in the array form, back, while the library database is
    // locked for 6 s: a library asked meanwhile waits behind it while pings
    // are answered; the correction is applied once and never lastingly refused.
    const back = { t: 'correct', opId: 'op-lock-1', decision: ['move', moved, fromSong.id] };
    const { released } = await holdLock(libraryDb, 6);
    const lockFrom = await ctl.count();
    await ctl.send({ ...back, id: 10 });
    await new Promise((r) => setTimeout(r, 300));
    await ctl.send({ t: 'library.get', id: 11 });
    for (let id = 12; id < 17; ++id) {
      await ctl.ask({ t: 'ping', id });
      await new Promise((r) => setTimeout(r, 200));
    }
    const early = (await ctl.since(lockFrom)).filter((e) => 'id' in e.msg);
    assert.deepEqual(early.map((e) => e.msg.id), [12, 13, 14, 15, 16], early.map((e) => e.text.slice(0, 80)).join('\n'));
    await released;
    const first = await ctl.wait((e) => e.msg.id === 10, 'the correction made under the lock', lockFrom);
    await ctl.wait((e) => e.msg.id === 11, 'the library asked under the lock', lockFrom);
    console.log(`  the correction under the lock: ${first.msg.t}${first.msg.reason ? ` (${first.msg.reason})` : ''}`);
    const retry = await ctl.ask({ ...back, id: 17 });
    assert.equal(retry.msg.t, 'correct.ack', retry.text);
    assert.equal(songOf(retry.msg.library, moved).id, fromSong.id);
    assert.equal(sqlite(libraryDb, "SELECT count(*) FROM grouping_decisions WHERE op_id = 'op-lock-1';"), '1');

    // 2,000 more versions, on a drive that is not attached, in the library's
    // database: the library is more than the phone advertises it takes.
    const rows = ["INSERT INTO watch_folders (id, path, added_at) VALUES ('offline', '" + join(h.root, 'offline drive') +
      "', '2026-01-01T00:00:00.000Z');"];
    for (let i = 0; i < 2000; ++i) {
      const key = `${(i + 1).toString(16).padStart(32, '0')}-${1000 + i}`;
      const name = i === 0 ? 'Song 0 \\ “v1”.wav' : `Song ${i >> 2} v${(i & 3) + 1}.wav`;
      if (i % 4 === 0) rows.push(`INSERT INTO songs (id, display_name, created_at, updated_at) VALUES ('seed-${i >> 2}', 'Song ${i >> 2}', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z');`);
      rows.push(`INSERT INTO assets (key, status, duration_s) VALUES ('${key}', 'ready', 180.5);`,
        `INSERT INTO files (id, watch_folder_id, relative_path, name, size, mtime, fingerprint, first_seen_at) VALUES ('seed-f${i}', 'offline', '${name}', '${name}', 1, 1, '${key}', '2026-01-01T00:00:00.000Z');`,
        `INSERT INTO versions (id, song_id, asset_key, label, confidence, tier, reason) VALUES ('seed-v${i}', 'seed-${i >> 2}', '${key}', 'v${(i & 3) + 1}', 0.85, 'sure', 'same name');`);
    }
    sqlite(libraryDb, `BEGIN;\n${rows.join('\n')}\nCOMMIT;\n`);
    const deskLarge = await h.desktop.call('library');
    const largeFrom = await ctl.count();
    await ctl.send({ t: 'library.get', id: 20 });
    await ctl.send({ t: 'ping', id: 21 });
    const large = await ctl.wait((e) => e.msg.id === 20, 'the library of 2,000 versions', largeFrom);
    await ctl.wait((e) => e.msg.id === 21, 'the pong after it', largeFrom);
    console.log(`  a library of ${versionKeys(large.msg.library).length} versions: ${large.size} bytes in one message (the phone advertises ${advertised})`);
    assert.equal(large.msg.t, 'library');
    assert.ok(large.size > advertised, `${large.size} bytes`);
    assert.deepEqual(versionKeys(large.msg.library), versionKeys(deskLarge));
    assert.ok(versionKeys(large.msg.library).length >= 2004);
    const firstKey = `${'0'.repeat(31)}1-1000`;
    const seeded = (lib) => songOf(lib, firstKey).versions.find((v) => v.assetKey === firstKey);
    sameValues(seeded(large.msg.library), seeded(deskLarge));
    assert.equal(seeded(large.msg.library).confidence, 0.8500000238418579);
    assert.ok(seeded(large.msg.library).files.some((f) => f.endsWith('Song 0 \\ “v1”.wav')), JSON.stringify(seeded(large.msg.library)));
    assert.ok(large.text.includes('\\\\ “v1”'), 'the backslash is escaped, the quotes are not');

    // Nested 100,000 deep: refused, and the program goes on.
    const deep = await ctl.count();
    await ctl.send('['.repeat(100_000) + ']'.repeat(100_000));
    assert.equal((await ctl.wait((e) => e.msg.t === 'error', 'the answer to the deep request', deep)).text, '{"code":"bad_request","id":null,"t":"error"}');
    assert.equal((await ctl.ask({ t: 'ping', id: 22 })).text, '{"id":22,"t":"pong"}');
    assert.equal((await h.desktop.call('status')).phase, 'idle');

    // Removed on the desktop: the live connection ends with its outcome line.
    // (The paired phones are the store's, kept in memory in step with its
    // writes: a row deleted by another program is seen at the next start,
    // so the refusal of a removed phone's request is the unit tests'.)
    t0 = Date.now();
    assert.equal(await h.desktop.call('remove_phone', { deviceId: phone.deviceId }), null);
    await h.log.wait(/disconnected \(the phone was removed\)/, 10_000);
    console.log(`  a removed phone cut off ${Date.now() - t0} ms after the removal`);
    assert.equal(sqlite(join(h.root, 'data', 'peers.sqlite3'), `SELECT count(*) FROM phones WHERE device_id = '${phone.deviceId}';`), '0');

    assert.deepEqual(checksums(music), sums);
    console.log('ok: a chromium phone served by the desktop');
  });
}

await runPhoneTest(560_000, serve);
