// Drives Debian's chromium for the interop tests. Reads one JSON request a
// line on standard input ({"id": n, "eval": "<expression>"} or {"quit": true})
// and answers on standard output ({"id": n, "result": ...} or {"id": n,
// "error": "..."}); page lines logged as "EVENT {...}" are passed on as
// {"event": {...}}.
import { chromium } from 'playwright-core';
import http from 'node:http';
import fs from 'node:fs';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const mdns = process.argv.includes('--mdns');
const args = [
  '--allow-loopback-in-peer-connection',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
];
if (!mdns) args.push('--disable-features=WebRtcHideLocalIpsWithMdns');

const send = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args,
});
const page = await browser.newPage();
page.on('console', (m) => {
  const t = m.text();
  if (t.startsWith('EVENT ')) send({ event: JSON.parse(t.slice(6)) });
});
// The page comes from a loopback server of our own: a secure context
// (WebCrypto) without a certificate.
const script = fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), 'page.js'));
const server = http.createServer((req, res) => {
  if (req.url === '/page.js') {
    res.writeHead(200, { 'content-type': 'text/javascript' });
    res.end(script);
  } else {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><script src="/page.js"></script>');
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
await page.goto(`http://127.0.0.1:${server.address().port}/`);
send({ ready: true });

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  const request = JSON.parse(line);
  if (request.quit) break;
  // Requests run one after another; the test pumps its own side meanwhile.
  try {
    const result = await page.evaluate(request.eval);
    send({ id: request.id, result: result === undefined ? null : result });
  } catch (e) {
    send({ id: request.id, error: String((e && e.message) || e) });
  }
}
await browser.close();
server.close();
