// Drives Debian's chromium for the interop tests. Reads one JSON request a
// line on standard input ({"id": n, "eval": "<expression>"} or {"quit": true})
// and answers on standard output ({"id": n, "result": ...} or {"id": n,
// "error": "..."}); page lines logged as "EVENT {...}" are passed on as
// {"event": {...}}.
import { chromium } from 'playwright-core';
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
await page.goto('about:blank');
await page.addScriptTag({ path: path.join(path.dirname(fileURLToPath(import.meta.url)), 'page.js') });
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
