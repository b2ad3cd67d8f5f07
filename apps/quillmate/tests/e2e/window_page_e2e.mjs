// The page in the real window. Its status strip follows the core from the
// page's start: with two undecodable files in a watched folder, each start
// processes them again while the page loads, and the strip must end where the
// core's own status is (idle, nothing queued, 2 problem files), with Rescan
// enabled. And the search field's clear key never sits on the Ctrl+F hint.
//   node window_page_e2e.mjs <quillmate executable>
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { poll } from "./poll.mjs";
import { openWindow, stopAll } from "./window_driver.mjs";

const [exe] = process.argv.slice(2);
const STARTS = 3;
// The data folder and the exports side by side: the scan skips the data folder.
const root = mkdtempSync(join(tmpdir(), "quillmate-page-"));
const dataDir = join(root, "data");
const exports = join(root, "exports");
mkdirSync(exports);
// Names the scan takes as audio.
for (const name of ["Damaged mix.wav", "Broken take.flac"]) {
  writeFileSync(join(exports, name), Buffer.concat([Buffer.from(name.endsWith(".wav") ? "RIFF\0\0\0\0WAVE" : "fLaC"), Buffer.alloc(5000, 0x5a)]));
  utimesSync(join(exports, name), 1_700_000_000, 1_700_000_000);
}
// FFmpeg as it meets an undecodable file, once the test lets it go on: the
// page is then known to have read the status while the core was at work,
// and the core finishes within a moment of that read, as it does when a
// window opens on a library with a few problem files.
const go = join(root, "go");
const ffmpeg = join(root, "ffmpeg");
writeFileSync(ffmpeg, `#!/bin/sh\nwhile [ ! -e '${go}' ]; do sleep 0.01; done\necho 'Invalid data found when processing input' >&2\nexit 1\n`);
chmodSync(ffmpeg, 0o755);
const env = { VELMARO_FFMPEG: ffmpeg };

const call = (w, cmd, args = {}) => w.run(`(done, cmd, args) => window.webkit.messageHandlers.quillmate.postMessage({ cmd, args })
  .then((v) => done({ ok: v }), (e) => done({ err: String(e) }))`, cmd, args);
const coreIdle = async (w) => {
  const s = (await call(w, "status")).ok;
  return s && s.phase === "idle" && s.queued === 0 && s.errors.length === 2 ? s : null;
};
const strip = (w) => w.execute(`const f = document.querySelector("footer.qv-statusbar");
  if (!f) return null;
  const rescan = [...f.querySelectorAll("button")].find((b) => b.textContent.trim() === "Rescan");
  return { state: f.querySelector(".qv-state").textContent.trim(), text: f.textContent.replace(/\\s+/g, " ").trim(),
    rescan: rescan ? !rescan.disabled : null };`);
const pageUp = (w) => w.until("the page", () => w.execute(
  "return typeof window.__quillmateEvent === 'function' && !!document.querySelector('#app > *')"), 60_000);

// WebKitGTK draws its clear key at the right end of a search field that
// holds text, where the hint sits while the field is empty.
async function searchField(w) {
  const field = () => w.execute(`const i = document.querySelector("#qv-search");
    const k = i.parentElement.querySelector(".qv-kbd");
    return { hint: k ? k.getBoundingClientRect().toJSON() : null, box: i.getBoundingClientRect().toJSON(),
      padding: parseFloat(getComputedStyle(i).paddingRight) };`);
  const empty = await field();
  assert.ok(empty.hint && empty.hint.right <= empty.box.right && empty.hint.left >= empty.box.right - empty.padding,
    `the hint sits in the empty field's right padding: ${JSON.stringify(empty)}`);
  await w.execute(`const i = document.querySelector("#qv-search"); i.focus(); i.value = "night";
    i.dispatchEvent(new Event("input", { bubbles: true }));`);
  // With text in the field its clear key takes the hint's place.
  await w.until("the hint to give way to the clear key", async () => (await field()).hint === null, 5_000);
}

const deadline = setTimeout(() => { console.error("timed out"); stopAll(); process.exit(1); }, 560_000);
let failed = false;
try {
  // The folder is added once; every later start finds it watched.
  writeFileSync(go, "");
  const first = await openWindow(exe, { dataDir, env });
  await pageUp(first);
  assert.ok((await call(first, "add_folder", { path: exports, skip: [] })).ok, "add_folder");
  await first.until("the two problem files", () => coreIdle(first), 120_000);
  await first.close();

  for (let i = 1; i <= STARTS; ++i) {
    rmSync(go);
    const w = await openWindow(exe, { dataDir, env });
    // Once the page shows the core at work, the work ends while the page is
    // held for two seconds, as the first drawing of a large library holds it:
    // the core is done before the page has taken another step. Watched from
    // the page itself, from before it has read anything (a script sent while
    // the window still shows the blank page before it fails and is sent again).
    await poll("the page to show the core at work", () => w.run(`(done) => {
      if (location.protocol !== "quillmate:") return done(false);
      const busy = () => /^(Processing|Scanning)/.test(document.querySelector(".qv-state")?.textContent ?? "");
      const hold = () => { done(true); for (const end = performance.now() + 2000; performance.now() < end;); };
      if (busy()) return hold();
      new MutationObserver((_, o) => { if (busy()) { o.disconnect(); hold(); } })
        .observe(document, { subtree: true, childList: true, characterData: true });
    }`).catch(() => false), 60_000, 10);
    writeFileSync(go, "");
    await pageUp(w);
    await w.until("the core idle", () => coreIdle(w), 60_000);
    // The core stays idle from here: the page must come to show it.
    const seen = [];
    const shown = await w.until("the strip to follow the core", async () => {
      const s = await strip(w);
      if (seen.at(-1) !== s.text) seen.push(s.text);
      return s.state === "Watching 1 folder" && s.rescan ? s : null;
    }, 15_000).catch(() => null);
    assert.ok(shown, `start ${i}: the strip stayed at ${JSON.stringify(seen)} while the core was idle`);
    assert.match(shown.text, /2 problem files/);
    if (i === STARTS) await searchField(w);
    await w.close();
    console.log(`start ${i}: ${JSON.stringify(seen)}`);
  }
} catch (e) {
  console.error(e);
  failed = true;
} finally {
  clearTimeout(deadline);
  stopAll();
  rmSync(root, { recursive: true, force: true });
}
console.log(failed ? "failed" : "ok: the strip follows the core's status from the page's start; the search field's keys apart");
setTimeout(() => process.exit(failed ? 1 : 0), 200);
