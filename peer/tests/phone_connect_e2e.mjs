// A paired chromium phone connects to the desktop program through the
// meeting point's stand-in, inside a network namespace of the run's own:
// answer and end of candidates, the connected line and path, a session that
// starts over, too many attempts, a garbled offer, the phone hanging up, a
// removal, the learned server-reflexive candidate, and once more with the
// phone's addresses hidden behind .local names.
//   node phone_connect_e2e.mjs <quillmate executable> <meeting stand-in> <udp relay>
import assert from 'node:assert/strict';
import { randomFillSync } from 'node:crypto';
import dgram from 'node:dgram';
import { LOCAL_IP, enterNamespace, poll, runPhoneTest, withHarness } from './phone_harness.mjs';

enterNamespace();
const [quillmate, standin, relay] = process.argv.slice(2);

const NAME = 'Zoë’s phone';
const outcome = (reason, label = NAME) => new RegExp(`phone "${label}" disconnected \\(${reason}\\) after \\d+ (ms|s)`);

const CONNECTED = new RegExp(`phone "${NAME}" connected on the same network in \\d+ ms`);

// Offers `sid` and waits until both ends call it connected: the phone's
// channels can open a round trip before the desktop's association is up.
async function connectBoth(h, phone, sid) {
  const before = h.log.lines(CONNECTED).length;
  await phone.connect(sid);
  const status = await phone.waitConnected(sid);
  const line = await poll(`the desktop's connected line for ${sid}`, () => h.log.lines(CONNECTED)[before]);
  return { status, line };
}

// The desktop's signals to the phone, as the stand-in relayed them.
async function relayedSignals(h, deviceId) {
  return h.meeting.lines.filter((l) => l.event === 'desktop' && l.message?.t === 'send' && l.message.kind === 'signal' &&
    l.message.to === deviceId);
}

// Datagrams no peer would send: empty, random, STUN-like with a bad length
// or an unknown transaction, record-like, and the largest UDP allows.
async function sendJunk(port) {
  const socket = dgram.createSocket('udp4');
  await new Promise((r) => socket.bind(0, LOCAL_IP, r));
  const stunLike = (type, length) => {
    const b = Buffer.alloc(20);
    b.writeUInt16BE(type, 0);
    b.writeUInt16BE(length, 2);
    b.writeUInt32BE(0x2112a442, 4);
    randomFillSync(b, 8, 12);
    return b;
  };
  const junk = [Buffer.alloc(0), Buffer.alloc(65507, 0x16), stunLike(0x0101, 400), stunLike(0x0001, 0), stunLike(0x0101, 0)];
  for (let i = 0; i < 200; ++i) junk.push(randomFillSync(Buffer.alloc(1 + (i * 37) % 1400)));
  for (let i = 0; i < 50; ++i) junk.push(Buffer.concat([Buffer.of(20 + (i % 44), 0xfe, 0xfd), randomFillSync(Buffer.alloc(60))]));
  for (const b of junk) await new Promise((r) => socket.send(b, port, LOCAL_IP, r));
  socket.close();
}

async function sameNetwork() {
  await withHarness({ quillmate, standin, relay, stun: { mapped: '203.0.113.9' } }, async (h) => {
    // The ready message names the responder; the desktop asks it from its veth socket.
    await h.log.wait(/server-reflexive address learned/);
    assert.ok(h.stun.requests.length >= 1);
    assert.ok(h.stun.requests[0].startsWith(`${LOCAL_IP}:`), h.stun.requests[0]);
    const learnedPort = h.stun.requests[0].split(':')[1];

    const phone = await h.pairPhone(NAME);
    const { status: first, line } = await connectBoth(h, phone, 's1');
    console.log(`  ${line.replace(/^.*phone "/, 'phone "')}`);
    // Exactly two signals, in order: the answer, then the end of candidates.
    assert.deepEqual(first.signals.map((s) => [s.t, s.sid]), [['answer', 's1'], ['ice', 's1']]);
    assert.equal(first.signals[1].candidate, null);
    assert.equal((await relayedSignals(h, phone.deviceId)).length, 2);
    const sdp = first.signals[0].sdp;
    assert.match(sdp, new RegExp(`a=candidate:\\S+ 1 udp \\d+ ${LOCAL_IP.replaceAll('.', '\\.')} \\d+ typ host`));
    assert.match(sdp, new RegExp(`a=candidate:\\S+ 1 udp \\d+ 203\\.0\\.113\\.9 ${learnedPort} typ srflx raddr ${LOCAL_IP.replaceAll('.', '\\.')} rport ${learnedPort}`));

    const listed = await poll('the phone listed as connected', async () => {
      const [p] = await h.desktop.call('phones');
      return p?.connected && p;
    });
    assert.equal(listed.deviceId, phone.deviceId);
    assert.equal(listed.path, 'lan');

    // Junk on the desktop's socket while the phone is connected: dropped
    // without a word, and the connection stays.
    await sendJunk(Number(sdp.match(new RegExp(`${LOCAL_IP.replaceAll('.', '\\.')} (\\d+) typ host`))[1]));
    await phone.page.evaluate(() => window.phone.send('s1', 'ctl', 'still there?'));
    await new Promise((r) => setTimeout(r, 500));
    assert.equal((await phone.status('s1')).ctl, 'open');
    assert.equal((await h.desktop.call('phones'))[0].connected, true);
    assert.deepEqual(h.log.lines(/connection error|disconnected|couldn't connect/), []);

    // The same session again: the live connection goes first.
    await connectBoth(h, phone, 's1');
    await h.log.wait(outcome('the phone started over'));

    // The phone hangs up.
    await phone.close('s1');
    await h.log.wait(outcome('the phone closed it'));
    await poll('the phone listed as gone', async () => (await h.desktop.call('phones'))[0]?.connected === false);

    // Four sessions at once: the fourth offer ends the oldest.
    for (const sid of ['a1', 'a2', 'a3', 'a4']) await phone.connect(sid, { takeAnswer: false, trickle: false });
    await h.log.wait(/phone "Zoë’s phone" couldn't connect \(too many attempts at once, after \d+ (ms|s)\)/);
    await phone.waitSignal((s) => s.sid === 'a4' && s.t === 'ice', 'the fourth answer');
    assert.equal(h.log.lines(/too many attempts at once/).length, 1);

    // A flood of offers: never more than three connections; the last is
    // answered. Its endings go under the log's budget: a few lines, then
    // one that counts the rest.
    const realOffer = await phone.page.evaluate(async () => {
      const pc = new RTCPeerConnection();
      pc.createDataChannel('ctl');
      const { sdp } = await pc.createOffer();
      pc.close();
      return sdp;
    });
    const ENDED = /couldn't connect \(too many attempts at once, after/;
    const COUNTED = /a phone couldn't connect \(too many attempts at once\): (\d+) more like this/;
    const tooMany = h.log.lines(ENDED).length;
    for (let i = 0; i < 40; ++i) await phone.signal({ t: 'offer', sid: `f${i}`, sdp: realOffer });
    await phone.waitSignal((s) => s.sid === 'f39' && s.t === 'ice', 'the answer to the last of the flood');
    assert.ok(h.log.lines(ENDED).length - tooMany < 40, 'the budget held lines back');
    // Counted once the budget's 10 s are over, at the end below.
    const told = () => h.log.lines(ENDED).length - tooMany +
      h.log.lines(COUNTED).reduce((n, l) => n + Number(COUNTED.exec(l)[1]), 0);

    // A garbled offer and one over the size limit: a bye each, no answer.
    await phone.signal({ t: 'offer', sid: 'g1', sdp: 'v=0\r\ngarbage' });
    await phone.signal({ t: 'offer', sid: 'g2', sdp: `${realOffer}a=x:${'x'.repeat(100_000)}\r\n` });
    for (const sid of ['g1', 'g2']) {
      const bye = await phone.waitSignal((s) => s.sid === sid, `the bye for the bad offer ${sid}`);
      assert.deepEqual([bye.t, bye.reason], ['bye', 'bad_offer']);
    }
    assert.equal((await phone.signals()).filter((s) => s.sid?.startsWith('g')).length, 2);
    await h.log.wait(/bad offer: .*line 2/);
    await h.log.wait(/bad offer: offer over 65536 bytes/);

    // Through a relay that loses 5 % each way and delays by 20 ms (5 ms of
    // jitter, so it reorders) and duplicates 1 %: ICE and DTLS ride it out.
    const before = h.log.lines(CONNECTED).length;
    const shape = { loss: 0.05, delayMs: 20, jitterMs: 5, duplicate: 0.01 };
    const relay = await phone.connectThroughRelay('r1', { toDesktop: shape, toPhone: shape, seed: 7 });
    await phone.waitConnected('r1');
    await poll("the desktop's connected line through the relay", () => h.log.lines(CONNECTED)[before]);
    // 1 MiB from the phone over that path: 64 pings of 16 KiB each on
    // "ctl"; a pong for every one means each arrived whole and parsed.
    await poll('"ctl" open through the relay', async () => (await phone.status('r1')).ctl === 'open');
    await phone.page.evaluate(() => {
      window.phone.send('r1', 'ctl', JSON.stringify({ t: 'hello', v: 1, id: 1 }));
      const pad = 'p'.repeat(16384 - 40);
      for (let id = 2; id < 66; ++id) window.phone.send('r1', 'ctl', JSON.stringify({ t: 'ping', id, pad }));
    });
    const replies = [];
    await poll('a pong for every ping through the relay', async () => {
      replies.push(...(await phone.page.evaluate(() => window.phone.take('r1', 'ctl'))).map((t) => JSON.parse(t)));
      return replies.filter((r) => r.t === 'pong').length >= 64;
    }, 120_000);
    assert.deepEqual(replies.filter((r) => r.t === 'pong').map((r) => r.id), [...Array(64).keys()].map((i) => i + 2));
    assert.equal(replies[0].t, 'hello');
    const counts = await relay.counts();
    assert.ok(counts.towardTarget.sent > 0 && counts.towardFront.sent > 0, JSON.stringify(counts));
    assert.ok(counts.towardTarget.lost > 0, `nothing toward the desktop was lost: ${JSON.stringify(counts)}`);
    assert.deepEqual(h.log.lines(/connection error|connection dropped|no answer to the checks|a write failed/), []);
    console.log(`  through the relay: ${JSON.stringify(counts)}`);

    // A removal ends the live connection with its outcome line; the stored
    // name is gone by then, so the line names the shortened device id.
    assert.equal(await h.desktop.call('remove_phone', { deviceId: phone.deviceId }), null);
    await h.log.wait(outcome('the phone was removed', `${phone.deviceId.slice(0, 4)}…`));
    const removed = await phone.waitSignal((s) => s.t === 'bye' && s.reason === 'removed', 'the bye "removed"');
    assert.equal(removed.t, 'bye');
    // (The relay's session ended one more, beside the flood's 40.)
    await poll('every ending of the flood written or counted', () => told() >= 40, 30_000);
    console.log('ok: a chromium phone on the same network');
  });
}

async function hiddenAddresses() {
  await withHarness({ quillmate, standin, relay, mdns: true }, async (h) => {
    const phone = await h.pairPhone(NAME);
    await connectBoth(h, phone, 'm1');
    const s = await phone.status('m1');
    const offered = s.events.filter((e) => typeof e.candidate === 'string').map((e) => e.candidate);
    assert.ok(offered.length > 0 && offered.every((c) => / [0-9a-f-]+\.local /.test(c)), offered.join('\n'));
    // Its names can't be resolved here, so only its own checks can have
    // shown the desktop where it is: a peer-reflexive candidate.
    const t0 = Date.now();
    await h.log.wait(/couldn't resolve a phone's \.local address; waiting for its checks/, 60_000);
    console.log(`  the .local lookup gave up ${Date.now() - t0} ms after the connection`);
    console.log('ok: a chromium phone behind .local names');
  });
}

await runPhoneTest(400_000, async () => {
  await sameNetwork();
  await hiddenAddresses();
});
