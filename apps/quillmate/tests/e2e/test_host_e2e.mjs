// End to end through the loopback test host in Debian's chromium: the page
// loads, runs commands, adds a folder of generated exports, receives the
// core's events and plays a listening copy in an <audio> element.
//   node test_host_e2e.mjs <quillmate executable>
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { makeNightDrive } from "./exports.mjs";
import { poll } from "./poll.mjs";
import { startTestHost } from "./test_host.mjs";

const exe = process.argv[2];
const root = mkdtempSync(join(tmpdir(), "quillmate-e2e-"));
const exports = join(root, "exports");
makeNightDrive(exports);

const { host, base: started } = startTestHost(exe, root, { VELMARO_MEETING_URL: "ws://127.0.0.1:9/none" });
const deadline = setTimeout(() => { console.error("timed out"); cleanup(1); }, 240_000);
let browser;

function cleanup(code) {
  clearTimeout(deadline);
  host.kill("SIGTERM");
  Promise.resolve(browser?.close()).finally(() => {
    rmSync(root, { recursive: true, force: true });
    process.exit(code);
  });
}

// Polls from here: the page's policy forbids the string evaluation that
// waitForFunction would use.
async function until(page, fn, arg, timeoutMs) {
  await poll(fn, () => page.evaluate(fn, arg), timeoutMs);
}

const base = await started;

try {
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--autoplay-policy=no-user-gesture-required"],
  });
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  page.on("response", (r) => { if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`); });
  await page.goto(base + "index.html");
  await until(page, () => window.shell !== undefined, null, 20_000);
  assert.equal(await page.textContent("#host"), "test host");

  const status = await page.evaluate(() => shell.call("status"));
  assert.equal(status.phase, "idle");
  assert.deepEqual(await page.evaluate(() => shell.call("folders")), []);
  await page.evaluate(() => Promise.all([shell.listen("status-changed"), shell.listen("library-changed")]));

  // The folder dialog's answer, then the page adds what it returned.
  const queued = await fetch(base + "test/dialog", { method: "POST", body: JSON.stringify([exports]) });
  assert.equal(queued.status, 204);
  const chosen = await page.evaluate(() =>
    shell.call("plugin:dialog|open", { options: { directory: true, multiple: true, title: "Add a folder" } }));
  assert.deepEqual(chosen, [exports]);
  const folder = await page.evaluate((path) => shell.call("add_folder", { path }), chosen[0]);
  assert.equal(folder.path, exports);

  await until(page, () => shell.events.some((e) => e.name === "status-changed"), null, 60_000);
  await until(page, () => shell.events.some((e) => e.name === "library-changed"), null, 180_000);
  await until(page, async () => (await shell.call("library")).songs.some((s) => s.versions.some((v) => v.ready)),
    null, 180_000);
  const library = await page.evaluate(() => shell.call("library"));
  const version = library.songs.flatMap((s) => s.versions).find((v) => v.ready);

  const url = await page.evaluate((assetKey) => shell.call("stream_url", { assetKey }), version.assetKey);
  assert.ok(url.startsWith(base), url);
  const played = await page.evaluate(async (src) => {
    const audio = document.getElementById("player");
    audio.src = src;
    await audio.play();
    await new Promise((resolve, reject) => {
      audio.addEventListener("error", () => reject(new Error(`media error ${audio.error?.code}`)));
      const t = setInterval(() => { if (audio.currentTime > 0.5) { clearInterval(t); resolve(); } }, 50);
    });
    return { time: audio.currentTime, duration: audio.duration };
  }, url);
  assert.ok(played.time > 0.5 && played.duration > 23, JSON.stringify(played));
  assert.deepEqual(problems, []);
  console.log("ok: page, commands, events and playback through the test host", JSON.stringify(played));
  cleanup(0);
} catch (e) {
  console.error(e);
  cleanup(1);
}
