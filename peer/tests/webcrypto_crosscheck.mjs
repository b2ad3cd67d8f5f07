// A phone's side of the phone link's cryptography, written against WebCrypto
// alone (what a phone's browser has) and independently of the desktop code.
//
// Reads the desktop's values from the JSON file named by argv[2], checks
// them, and prints what it made itself as JSON on standard output: its own
// key, the phone key it derived, a pair MAC and an envelope sealed to the
// desktop. Exits 1 with the failed checks on standard error.

import { readFileSync } from 'node:fs';
import { PAIR, PAIR_OK, SIG, b64url, concat, enc, hmac, keyId, phoneKey, sealSignal, subtle, unb64url } from './phone_crypto.mjs';

const ecdsa = { name: 'ECDSA', hash: 'SHA-256' };

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const failures = [];
const expect = (ok, what) => {
  if (!ok) failures.push(what);
};

const desktopRaw = unb64url(input.desktopPublicKey);
const desktopKey = await subtle.importKey('raw', desktopRaw, { name: 'ECDSA', namedCurve: 'P-256' }, false, [
  'verify',
]);
expect((await keyId(desktopRaw)) === input.vantryId, 'vantry id is the key id of the public key');

for (const { message, signature } of input.signatures) {
  const msg = unb64url(message);
  const sig = unb64url(signature);
  expect(sig.length === 64, `signature of ${msg.length} bytes is 64 bytes`);
  expect(await subtle.verify(ecdsa, desktopKey, sig, msg), `signature over ${msg.length} bytes verifies`);
  const altered = msg.length ? concat(msg.slice(0, -1), Uint8Array.of(msg[msg.length - 1] ^ 1)) : Uint8Array.of(0);
  expect(!(await subtle.verify(ecdsa, desktopKey, sig, altered)), `signature over ${msg.length} bytes binds them`);
}

// The desktop's view of a pairing with a phone id it chose.
const secret = unb64url(input.secret);
const k = await phoneKey(secret, input.vantryId, input.phoneId);
expect(b64url(k) === input.k, 'phone key derived alike');
const mac = await hmac(secret, enc.encode(`${PAIR}\n${input.vantryId}\n${input.phoneId}\n${input.phoneName}`));
expect(b64url(mac) === input.mac, 'pair MAC computed alike');
const proof = await hmac(k, enc.encode(`${PAIR_OK}\n${input.vantryId}\n${input.phoneId}`));
expect(b64url(proof) === input.proof, 'pair-accept proof computed alike');

// An envelope the desktop sealed to that phone id.
{
  const [ivText, ctText, sigText] = input.envelope.split('.');
  const iv = unb64url(ivText);
  const ct = unb64url(ctText);
  const aad = enc.encode(`${SIG}\n${input.vantryId}\n${input.phoneId}`);
  expect(iv.length === 12, 'envelope iv is 12 bytes');
  expect(
    await subtle.verify(ecdsa, desktopKey, unb64url(sigText), concat(aad, iv, ct)),
    'envelope signature verifies',
  );
  const aes = await subtle.importKey('raw', k, 'AES-GCM', false, ['decrypt']);
  try {
    const plain = await subtle.decrypt({ name: 'AES-GCM', iv, additionalData: aad, tagLength: 128 }, aes, ct);
    expect(new TextDecoder('utf-8', { fatal: true }).decode(plain) === input.plaintext, 'envelope plaintext');
  } catch (e) {
    failures.push(`envelope decrypts: ${e}`);
  }
}

// The phone's own key, and what it sends.
const pair = await subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify']);
const phoneRaw = new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
const deviceId = await keyId(phoneRaw);
const phoneName = 'Zoë’s phone';
const myMac = await hmac(secret, enc.encode(`${PAIR}\n${input.vantryId}\n${deviceId}\n${phoneName}`));
const myK = await phoneKey(secret, input.vantryId, deviceId);
const plaintext = JSON.stringify({ t: 'offer', sid: 's-1', sdp: 'v=0\r\nö', ts: 1767225600000 });
const envelope = await sealSignal(myK, pair.privateKey, deviceId, input.vantryId, plaintext);

if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(
  JSON.stringify({
    phonePublicKey: b64url(phoneRaw),
    deviceId,
    phoneName,
    mac: b64url(myMac),
    k: b64url(myK),
    plaintext,
    envelope,
  }),
);
