// The program users run, in the real window: a version's ▶ is heard at
// once. From the click to the preview's position moving, for the first
// preview after start and for the next one, within a bound that a busy
// machine keeps but a media engine started only by the click (well over a
// second) does not. The speed goal is in ui/bench/preview.mjs. The deck shows
// the version's whole length, which the window's media engine counts short
// by the copy's last fragment until playback reaches it.
//   node window_preview_e2e.mjs <quillmate executable>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { runWindowTest } from "./window_driver.mjs";

const [exe] = process.argv.slice(2);
const BOUND_MS = 800;

await runWindowTest(exe, async (w) => {
  const { execute, until, value: page, invoke: call } = w;

  const exports = join(w.root, "exports");
  mkdirSync(exports);
  for (const [name, freq] of [["Harbour Lights", 220], ["Low Orbit", 330]]) {
    execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-f", "lavfi", "-i", `sine=frequency=${freq}:duration=90:sample_rate=44100`,
      "-af", "volume=0.5", "-ac", "2", join(exports, `${name}.wav`)]);
  }
  await until("the front end", () => execute("return typeof window.__quillmateEvent === 'function'"), 60_000);
  await call("add_folder", { path: exports, skip: [] });
  await until("two ready versions", async () =>
    (await call("library")).songs.filter((s) => s.versions.some((v) => v.ready)).length === 2, 180_000);

  // A start with the library there, as the producer opens the window.
  await w.reload();
  await until("the library", async () => (await execute("return document.querySelectorAll('[role=option]').length")) === 2, 60_000);
  // The page makes its preview element itself: the test keeps hold of it.
  await execute(`const play = HTMLMediaElement.prototype.play
    HTMLMediaElement.prototype.play = function () { window.__preview = this; return play.call(this) }`);

  const preview = async (song) => {
    await execute(`[...document.querySelectorAll('[role=option]')].find((e) => e.textContent.includes(arguments[0])).click()`, song);
    await until(`${song}'s versions`, () => execute(
      "return document.querySelector('.qv-detail-pad h1')?.textContent.includes(arguments[0]) && !!document.querySelector('.qv-version [data-play]')", song), 30_000);
    // The producer looks at the song before pressing ▶.
    await new Promise((r) => setTimeout(r, 3000));
    const moved = await page(`() => new Promise((resolve) => {
      const t0 = performance.now()
      document.querySelector('.qv-version [data-play]').click()
      const t = setInterval(() => {
        const a = window.__preview
        if (a && a.currentTime > 0) {
          clearInterval(t)
          resolve({ ms: Math.round(performance.now() - t0), at: a.currentTime, state: document.querySelector('.qv-deck-state')?.textContent })
        }
      }, 5)
      setTimeout(() => { clearInterval(t); resolve({ ms: null, state: document.querySelector('.qv-deck-state')?.textContent }) }, 15_000)
    })`);
    // The deck's "position / length" once it has a length, beside the row's length.
    const deck = await until("the deck's length", () => execute(
      "const t = document.querySelector('.qv-deck-time')?.textContent.trim(); return t && !/loading|–/.test(t) ? t : null"), 10_000);
    return { ...moved, deck, row: await execute("return document.querySelector('.qv-version .qv-version-nums').textContent.trim()") };
  };

  const first = await preview("Harbour Lights");
  await execute("document.querySelector('[aria-label=\"Stop preview\"]').click()");
  const second = await preview("Low Orbit");
  console.log("click to moving", JSON.stringify({ first, second }));
  for (const [which, p] of [["first", first], ["second", second]]) {
    assert.ok(p.ms !== null, `the ${which} preview never moved (${p.state})`);
    assert.ok(p.ms <= BOUND_MS, `the ${which} preview moved ${p.ms} ms after the click`);
    assert.equal(p.deck.split(" / ")[1], p.row.split(" · ")[0], `the ${which} preview's length on the deck and on its row`);
  }
  assert.equal(await execute("return document.querySelector('.qv-deck-state').textContent"), "Playing");
  console.log("ok: previews move at once in the window");
});
