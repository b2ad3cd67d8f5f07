// A scripted phone that pairs through a pairing link, written against
// WebCrypto alone and independently of the desktop code.
//
//   node phone_pairing.mjs request <link> <name>
//     prints {"deviceId", "body", "meetingUrl"}: the "pair.request" to relay
//   node phone_pairing.mjs check <link> <deviceId> <pair.accept body>
//     checks the accept's proof and signature; exits 1 when either is wrong
// The same steps are exported for the scripted phones on the meeting point,
// in Node and in a browser page (so nothing here may need Node at load).

import { PAIR, PAIR_OK, b64url, enc, hmac, keyId, phoneKey, subtle, unb64url } from './phone_crypto.mjs';

// The link's fragment, as the phone web app reads it.
export function readLink(link) {
  const fragment = link.slice(link.indexOf('#') + 1);
  const fields = Object.fromEntries(fragment.split('&').map((kv) => kv.split('=')));
  if (fields.pair !== '1') throw new Error(`not a pairing link: ${link}`);
  return { vantryId: fields.s, pub: fields.k, secret: unb64url(fields.p), meetingUrl: decodeURIComponent(fields.m) };
}

/** A fresh phone key and the "pair.request" body for the link's desktop. */
export async function pairRequest(desk, name) {
  const pair = await subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign']);
  const raw = new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
  const deviceId = await keyId(raw);
  const mac = await hmac(desk.secret, `${PAIR}\n${desk.vantryId}\n${deviceId}\n${name}`);
  const body = JSON.stringify({ t: 'pair.request', reqId: { n: 1, tag: 'x' }, pub: b64url(raw), name, mac: b64url(mac) });
  return { deviceId, body, keys: pair };
}

/** What is wrong with the desktop's "pair.accept" (empty when nothing). */
export async function acceptFailures(desk, deviceId, accept) {
  const failures = [];
  const deskRaw = unb64url(desk.pub);
  if ((await keyId(deskRaw)) !== desk.vantryId) failures.push('the link names the key of its vantry id');
  if (accept.t !== 'pair.accept') failures.push('a pair.accept');
  if (JSON.stringify(accept.reqId) !== JSON.stringify({ n: 1, tag: 'x' })) failures.push('reqId echoed');
  const k = await phoneKey(desk.secret, desk.vantryId, deviceId);
  const okText = `${PAIR_OK}\n${desk.vantryId}\n${deviceId}`;
  if (b64url(await hmac(k, okText)) !== accept.proof) failures.push('proof');
  const deskKey = await subtle.importKey('raw', deskRaw, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
  const ok = await subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, deskKey, unb64url(accept.sig), enc.encode(okText));
  if (!ok) failures.push('signature');
  return failures;
}

const asScript = globalThis.process?.argv?.[1] &&
  import.meta.url === (await import('node:url')).pathToFileURL(globalThis.process.argv[1]).href;
if (asScript) {
  const [mode, link, ...rest] = process.argv.slice(2);
  const desk = readLink(link);
  if (mode === 'request') {
    const { deviceId, body } = await pairRequest(desk, rest[0]);
    console.log(JSON.stringify({ deviceId, body, meetingUrl: desk.meetingUrl }));
  } else if (mode === 'check') {
    const failures = await acceptFailures(desk, rest[0], JSON.parse(rest[1]));
    if (failures.length) {
      console.error(failures.join('\n'));
      process.exit(1);
    }
    console.log('paired');
  } else {
    console.error(`unknown mode ${mode}`);
    process.exit(2);
  }
}
