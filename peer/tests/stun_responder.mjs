// A STUN server stand-in on 127.0.0.1 for the end-to-end runs: it answers
// each Binding request with an XOR-MAPPED-ADDRESS as a server behind the
// desktop's router would see it, that is the request's source port on the
// address `mapped`, so the desktop learns a server-reflexive address that
// differs from its socket's own. With `silent` it records but never answers.
import dgram from 'node:dgram';

const COOKIE = 0x2112a442;

/** Resolves to {port, url, requests, stop()}; `requests` lists each request's source "ip:port". */
export async function startStunResponder({ mapped = '203.0.113.9', silent = false } = {}) {
  const socket = dgram.createSocket('udp4');
  const requests = [];
  socket.on('message', (msg, from) => {
    if (msg.length < 20 || msg.readUInt16BE(0) !== 0x0001 || msg.readUInt32BE(4) !== COOKIE) return;
    requests.push(`${from.address}:${from.port}`);
    if (silent) return;
    const out = Buffer.alloc(32);
    out.writeUInt16BE(0x0101, 0); // Binding success
    out.writeUInt16BE(12, 2);
    out.writeUInt32BE(COOKIE, 4);
    msg.copy(out, 8, 8, 20); // the transaction id
    out.writeUInt16BE(0x0020, 20); // XOR-MAPPED-ADDRESS
    out.writeUInt16BE(8, 22);
    out.writeUInt8(0, 24);
    out.writeUInt8(1, 25); // IPv4
    out.writeUInt16BE(from.port ^ (COOKIE >>> 16), 26);
    const ip = mapped.split('.').reduce((n, part) => n * 256 + Number(part), 0);
    out.writeUInt32BE((ip ^ COOKIE) >>> 0, 28);
    socket.send(out, from.port, from.address);
  });
  await new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(0, '127.0.0.1', resolve);
  });
  const { port } = socket.address();
  return {
    port,
    url: `stun:127.0.0.1:${port}`,
    requests,
    stop: () => new Promise((resolve) => socket.close(resolve)),
  };
}
