// A scripted phone on the meeting point's stand-in: it reads a pairing link,
// connects as the phone would, asks to pair and checks the answer, with
// WebCrypto alone (run with node --experimental-websocket).
//
//   node --experimental-websocket scripted_phone.mjs <link> <name> [--wrong-code]
// prints one JSON line per step: {"event":"connected","deviceId"},
// {"event":"paired"} | {"event":"denied","reason"} | {"event":"bad-accept","failures"},
// and {"event":"closed"}; it stays on the meeting point until its input ends.
import { acceptFailures, pairRequest, readLink } from './phone_pairing.mjs';

const [link, name, option] = process.argv.slice(2);
const desk = readLink(link);
// A phone that misread the code: its proof is made with another secret.
if (option === '--wrong-code') desk.secret[0] ^= 1;
const say = (event) => console.log(JSON.stringify(event));

const { deviceId, body } = await pairRequest(desk, name);
const base = desk.meetingUrl.replace(/\/+$/, '');
const socket = new WebSocket(`${base}/v1/phones/${deviceId}/connect`);

socket.addEventListener('open', () => {
  say({ event: 'connected', deviceId });
  socket.send(JSON.stringify({ t: 'send', to: desk.vantryId, kind: 'pair', body }));
});
socket.addEventListener('message', async (m) => {
  let message;
  try {
    message = JSON.parse(m.data);
  } catch {
    return;
  }
  if (message.t !== 'msg' || message.kind !== 'pair' || message.from !== desk.vantryId) return;
  const reply = JSON.parse(message.body);
  if (reply.t === 'pair.deny') return say({ event: 'denied', reason: reply.reason });
  const failures = await acceptFailures(desk, deviceId, reply);
  say(failures.length ? { event: 'bad-accept', failures } : { event: 'paired' });
});
socket.addEventListener('close', () => say({ event: 'closed' }));
socket.addEventListener('error', (e) => say({ event: 'error', message: String(e.message ?? e) }));

process.stdin.on('end', () => {
  socket.close();
  setTimeout(() => process.exit(0), 200);
});
process.stdin.resume();
