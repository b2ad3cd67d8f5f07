// The phone web app's labels and cryptographic steps, written against
// WebCrypto alone (what a phone's browser has) and independently of the
// desktop code; the scripted phones and the cross-check share them.

export const subtle = globalThis.crypto.subtle;
export const enc = new TextEncoder();

export const PAIR = 'vt-pairing';
export const PAIR_OK = 'vt-pair-reply';
export const KEY = 'vt-phone-key-k';
export const SIG = 'vt-signal';

export function b64url(bytes) {
  let bin = '';
  for (const b of new Uint8Array(bytes)) bin += String.fromCharCode(b);
  return btoa(bin).replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
}
export function unb64url(text) {
  const std = text.replaceAll('-', '+').replaceAll('_', '/');
  const bin = atob(std + '='.repeat((4 - (std.length % 4)) % 4));
  return Uint8Array.from(bin, (c) => c.charCodeAt(0));
}
/** The byte arrays one after another, in one. */
export function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
export function hex(bytes) {
  return [...new Uint8Array(bytes)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

// A device or vantry id: the first 16 bytes of SHA-256 over the raw point, in hex.
export async function keyId(rawPoint) {
  return hex((await subtle.digest('SHA-256', rawPoint)).slice(0, 16));
}
// HMAC-SHA-256 over bytes, or over a text as UTF-8.
export async function hmac(keyBytes, message) {
  const key = await subtle.importKey('raw', keyBytes, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  const bytes = typeof message === 'string' ? enc.encode(message) : message;
  return new Uint8Array(await subtle.sign('HMAC', key, bytes));
}
// The phone key k both sides derive from the pairing secret.
export async function phoneKey(secret, vantryId, phoneId) {
  const ikm = await subtle.importKey('raw', secret, 'HKDF', false, ['deriveBits']);
  const bits = await subtle.deriveBits(
    { name: 'HKDF', hash: 'SHA-256', salt: enc.encode(`${vantryId}\n${phoneId}`), info: enc.encode(KEY) },
    ikm,
    256,
  );
  return new Uint8Array(bits);
}
// A signal's envelope "iv.ct.sig" from `senderId` to `receiverId`: the text
// sealed with AES-GCM under k, the labels as associated data, then the whole
// signed with the sender's ECDSA key.
export async function sealSignal(k, privateKey, senderId, receiverId, text, iv = globalThis.crypto.getRandomValues(new Uint8Array(12))) {
  const aad = enc.encode(`${SIG}\n${senderId}\n${receiverId}`);
  const aes = await subtle.importKey('raw', k, 'AES-GCM', false, ['encrypt']);
  const ct = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: aad, tagLength: 128 }, aes, enc.encode(text)));
  const sig = new Uint8Array(await subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, privateKey, concat(aad, iv, ct)));
  return `${b64url(iv)}.${b64url(ct)}.${b64url(sig)}`;
}
