// The paired phone inside chromium, as window.phone: it pairs through a
// pairing link, then offers WebRTC connections to the desktop, each signal
// sealed for it with WebCrypto, all through the meeting point's stand-in.
// phone_harness.mjs serves it on a loopback origin of its own (a secure
// context) and calls it through page.evaluate.
import { SIG, concat, enc, phoneKey, sealSignal, subtle, unb64url } from './phone_crypto.mjs';
import { acceptFailures, pairRequest, readLink } from './phone_pairing.mjs';
import { client, play, sha256Hex } from './phone_client.mjs';

const ecdsa = { name: 'ECDSA', hash: 'SHA-256' };
const me = { desk: null, deviceId: null, keys: null, k: null, deskKey: null, socket: null };
// Every signal from the desktop, in arrival order: {sid, t, ...} or {refused}.
const signals = [];
// The phone's connections by session id, newest kept.
const sessions = new Map();
// Sends leave in the order they were asked for, whatever sealing takes.
let outbox = Promise.resolve();

// The desktop's envelope, checked against the key the pairing link named.
async function open(envelope) {
  const [ivText, ctText, sigText] = envelope.split('.');
  const iv = unb64url(ivText);
  const ct = unb64url(ctText);
  const aad = enc.encode(`${SIG}\n${me.desk.vantryId}\n${me.deviceId}`);
  if (!(await subtle.verify(ecdsa, me.deskKey, unb64url(sigText), concat(aad, iv, ct)))) throw new Error('bad signature');
  const aes = await subtle.importKey('raw', me.k, 'AES-GCM', false, ['decrypt']);
  return new TextDecoder().decode(await subtle.decrypt({ name: 'AES-GCM', iv, additionalData: aad, tagLength: 128 }, aes, ct));
}

function relay(kind, body) {
  me.socket.send(JSON.stringify({ t: 'send', to: me.desk.vantryId, kind, body }));
}

/** Sends one signal as it is (a plain object; `ts` added when it has none). */
function signal(message) {
  const text = JSON.stringify({ ts: Date.now(), ...message });
  outbox = outbox.then(async () => relay('signal', await sealSignal(me.k, me.keys.privateKey, me.deviceId, me.desk.vantryId, text)));
  return outbox;
}

async function onSignal(body) {
  let message;
  try {
    message = JSON.parse(await open(body));
  } catch (e) {
    signals.push({ refused: String(e) });
    return;
  }
  signals.push(message);
  const session = sessions.get(message.sid);
  if (!session) return;
  session.signals.push(message);
  if (message.t === 'answer' && session.takeAnswer) {
    try {
      await session.pc.setRemoteDescription({ type: 'answer', sdp: message.sdp });
    } catch (e) {
      session.events.push({ answerRefused: String(e) });
    }
  }
}

/** Pairs through `link` as `name`; resolves with the device id once the desktop accepted. */
async function pair(link, name) {
  me.desk = readLink(link);
  const { deviceId, body, keys } = await pairRequest(me.desk, name);
  Object.assign(me, { deviceId, keys, k: await phoneKey(me.desk.secret, me.desk.vantryId, deviceId) });
  me.deskKey = await subtle.importKey('raw', unb64url(me.desk.pub), { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
  const base = me.desk.meetingUrl.replace(/\/+$/, '');
  me.socket = new WebSocket(`${base}/v1/phones/${deviceId}/connect`);
  const accepted = new Promise((resolve, reject) => {
    me.socket.addEventListener('message', async (m) => {
      let message;
      try {
        message = JSON.parse(m.data);
      } catch {
        return;
      }
      if (message.t !== 'msg' || message.from !== me.desk.vantryId) return;
      if (message.kind === 'signal') return onSignal(message.body);
      if (message.kind !== 'pair') return;
      const reply = JSON.parse(message.body);
      if (reply.t === 'pair.deny') return reject(new Error(`pairing denied: ${reply.reason}`));
      const failures = await acceptFailures(me.desk, deviceId, reply);
      if (failures.length) reject(new Error(`bad pair.accept: ${failures.join(', ')}`));
      else resolve(deviceId);
    });
    me.socket.addEventListener('close', () => reject(new Error('the meeting point closed the phone\'s connection')));
  });
  await new Promise((resolve, reject) => {
    me.socket.addEventListener('open', resolve, { once: true });
    me.socket.addEventListener('error', () => reject(new Error('no connection to the meeting point')), { once: true });
  });
  relay('pair', body);
  return accepted;
}

/**
 * Offers a connection for session `sid`, trickling its candidates and then
 * their end. Options: `takeAnswer` (default true) applies the desktop's
 * answer when it comes; `trickle` (default true) sends the candidates.
 * Opens "ctl" and "bytes" as the phone web app does. Resolves once the offer
 * is on its way.
 */
async function connect(sid, { takeAnswer = true, trickle = true } = {}) {
  const pc = new RTCPeerConnection();
  const session = { pc, takeAnswer, signals: [], events: [], channels: {}, inbox: { ctl: [], bytes: [] } };
  sessions.set(sid, session);
  const note = (e) => session.events.push({ at: performance.now(), ...e });
  pc.oniceconnectionstatechange = () => note({ ice: pc.iceConnectionState });
  pc.onconnectionstatechange = () => note({ connection: pc.connectionState });
  pc.onicecandidate = (e) => {
    if (!trickle) return;
    const c = e.candidate;
    note({ candidate: c ? c.candidate : null });
    signal({ t: 'ice', sid, candidate: c ? { candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex } : null });
  };
  for (const label of ['ctl', 'bytes']) {
    const ch = pc.createDataChannel(label);
    ch.binaryType = 'arraybuffer';
    ch.onopen = () => note({ open: label });
    ch.onclose = () => note({ close: label });
    ch.onmessage = (m) => session.inbox[label].push(m.data);
    session.channels[label] = ch;
  }
  const offer = await pc.createOffer();
  signal({ t: 'offer', sid, sdp: offer.sdp });
  await pc.setLocalDescription(offer);
  await outbox;
}

/** Applies an answer the harness gives (one it has rewritten) to session `sid`. */
async function answer(sid, sdp) {
  await sessions.get(sid).pc.setRemoteDescription({ type: 'answer', sdp });
}

function status(sid) {
  const s = sessions.get(sid);
  if (!s) return null;
  return {
    ice: s.pc.iceConnectionState,
    connection: s.pc.connectionState,
    ctl: s.channels.ctl.readyState,
    bytes: s.channels.bytes.readyState,
    events: s.events,
    signals: s.signals,
  };
}

/** The phone hangs up session `sid`. */
function close(sid) {
  sessions.get(sid)?.pc.close();
}

/** Sends `data` on the session's channel `label` (text, or bytes given as an array of numbers). */
function send(sid, label, data) {
  const ch = sessions.get(sid).channels[label];
  ch.send(typeof data === 'string' ? data : new Uint8Array(data));
}

/** Takes what arrived on the session's channel `label` so far (binary as arrays of numbers). */
function take(sid, label) {
  const inbox = sessions.get(sid).inbox[label];
  return inbox.splice(0).map((m) => (typeof m === 'string' ? m : [...new Uint8Array(m)]));
}

/** The data-channel client of session `sid` (phone_client.mjs), made on first use. */
function serving(sid) {
  const s = sessions.get(sid);
  s.client ??= client(s);
  return s.client;
}

window.phone = {
  pair,
  connect,
  answer,
  signal,
  status,
  close,
  send,
  take,
  signals: () => signals,
  deviceId: () => me.deviceId,
  session: (sid) => sessions.get(sid),
  serving,
  play: (sid, key, untilS) => play(serving(sid), key, untilS),
  sha256Hex,
};
window.phoneReady = true;
