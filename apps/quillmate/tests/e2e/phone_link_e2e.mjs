// The phone link end to end through the loopback test host's command layer:
// the meeting point's stand-in, a scripted phone that pairs through the link
// the desktop made, removal, and the meeting point going away and back.
//   node phone_link_e2e.mjs <quillmate executable> <meeting stand-in> <peer/tests/meeting_e2e.mjs>
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { poll } from "./poll.mjs";
import { startTestHost } from "./test_host.mjs";

const [exe, standinExe, meetingModule] = process.argv.slice(2);
const { startPhone, startStandin } = await import(pathToFileURL(meetingModule).href);
const root = mkdtempSync(join(tmpdir(), "quillmate-phone-e2e-"));
const children = [];
let browser;
const deadline = setTimeout(() => { console.error("timed out"); cleanup(1); }, 300_000);

function cleanup(code) {
  clearTimeout(deadline);
  for (const stop of children) stop();
  Promise.resolve(browser?.close()).finally(() => {
    rmSync(root, { recursive: true, force: true });
    process.exit(code);
  });
}

try {
  const meeting = await startStandin(standinExe);
  children.push(() => meeting.stop());
  const meetingUrl = meeting.url;

  const { host, base: started } = startTestHost(exe, root,
    { VELMARO_MEETING_URL: meetingUrl, VELMARO_APP_URL: "https://phone.example.test/" });
  children.push(() => host.kill("SIGTERM"));
  const base = await started;

  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  const page = await browser.newPage();
  await page.goto(base + "index.html");
  await poll("the page's shell", () => page.evaluate(() => window.shell !== undefined), 20_000);
  await page.evaluate(() => Promise.all(["pair-request", "pairing-done", "phones-changed", "peer-status-changed"]
    .map((n) => shell.listen(n))));
  const call = (name, args) => page.evaluate(([n, a]) => shell.call(n, a), [name, args]);
  const events = (name) => page.evaluate((n) => shell.events.filter((e) => e.name === n).map((e) => e.payload), name);

  // The desktop logs in with a signature the stand-in checks on its own.
  const auth = await meeting.next((l) => l.event === "auth");
  assert.equal(auth.valid, true);
  const status = await poll("connected", async () => {
    const s = await call("peer_status");
    return s.meeting === "connected" && s;
  }, 30_000);
  assert.equal(status.vantryId, auth.id);
  assert.equal(status.error, null);

  const offer = await call("pairing_start");
  assert.ok(offer.url.startsWith("https://phone.example.test/#pair=1&"), offer.url);
  assert.ok(offer.url.includes(`&m=${encodeURIComponent(meetingUrl)}`), offer.url);

  const name = "Zoë’s phone";
  const phone = startPhone(offer.url, name);
  children.push(() => phone.stop());
  const { deviceId } = await phone.next((l) => l.event === "connected");

  const [request] = await poll("pair-request", async () => (await events("pair-request")).length && events("pair-request"), 30_000);
  assert.equal(request.phoneName, name);
  assert.equal(request.deviceId, deviceId);
  assert.equal(await call("pairing_respond", { requestId: request.requestId, allow: true }), null);
  assert.equal((await phone.next((l) => l.event !== "connected")).event, "paired");
  const [done] = await poll("pairing-done", async () => (await events("pairing-done")).length && events("pairing-done"), 10_000);
  assert.deepEqual(done, { deviceId, name });
  await poll("phones-changed", async () => (await events("phones-changed")).length, 10_000);
  const added = await meeting.desktopSent("pairing.add");
  assert.equal(added.message.phone, deviceId);
  const phones = await call("phones");
  assert.deepEqual(phones.map((p) => [p.deviceId, p.name]), [[deviceId, name]]);

  assert.equal(await call("remove_phone", { deviceId }), null);
  const removed = await meeting.desktopSent("pairing.remove");
  assert.equal(removed.message.phone, deviceId);
  assert.deepEqual(await call("phones"), []);

  // The meeting point goes away: offline with its reason, then back.
  await meeting.away();
  const offline = await poll("offline", async () => {
    const s = await call("peer_status");
    return s.meeting === "offline" && s;
  }, 30_000);
  assert.ok(offline.error && offline.error.length > 0, JSON.stringify(offline));
  // The page was told, not only asked.
  await poll("an offline event", async () => (await events("peer-status-changed")).some((s) => s.meeting === "offline" && s.error),
    10_000);
  await meeting.back();
  await poll("connected again", async () => (await call("peer_status")).meeting === "connected", 60_000);
  assert.equal((await call("peer_status")).error, null);
  console.log("ok: pairing, removal and the meeting point's absence through the command layer");
  cleanup(0);
} catch (e) {
  console.error(e);
  cleanup(1);
}
