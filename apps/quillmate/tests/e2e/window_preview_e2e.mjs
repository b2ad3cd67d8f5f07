// The program users run, in the real window: a version's ▶ is heard at
// once. From the click to the preview's position moving, for the first
// preview after start and for the next one, within a bound that a busy
// machine keeps but a media engine started only by the click (well over a
// second) does not. The speed goal is in ui/bench/preview.mjs. The deck shows
// the version's whole length, which the window's media engine counts short
// by the copy's last fragment until playback reaches it: a seek into that
// stretch, or a drag to the slider's end, plays the tail, and only the real end
// of playback rewinds.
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

  // The tail the element does not count yet. Only the copy's real end may
  // rewind the deck: by then the element knows the whole length.
  const lengths = () => execute(
    "return { element: window.__preview.duration, slider: Number(document.querySelector('.qv-deck-seek').max), at: window.__preview.currentTime }");
  const watchEnd = () => execute(`const a = window.__preview; window.__ended = null
    a.addEventListener('ended', () => { window.__ended = { lengthS: a.duration } }, { once: true })`);
  const deck = () => execute(
    "return document.querySelector('.qv-deck-time').textContent.trim() + ' ' + document.querySelector('.qv-deck-state').textContent");
  const playsToItsEnd = async (which, slider) => {
    const end = await until(`${which}: the end`, () => execute("return window.__ended"), 30_000);
    assert.ok(end.lengthS >= slider - 0.1, `${which}: the preview ended at ${end.lengthS} s of the element's count, not the version's end (${slider} s)`);
    await until(`${which}: the deck rewound at the end`, async () => /^0:00 \/ \d+:\d\d Paused$/.test(await deck()), 5_000);
  };

  // Playing, a seek into the stretch past the element's count.
  const low = await lengths();
  console.log("Low Orbit", JSON.stringify(low));
  assert.ok(low.element < low.slider - 0.2, `the window's media engine counts a copy not yet played through short (${JSON.stringify(low)})`);
  await watchEnd();
  await execute(`const r = document.querySelector('.qv-deck-seek')
    r.value = arguments[0]
    r.dispatchEvent(new Event('input', { bubbles: true }))`, (low.element + low.slider) / 2);
  await playsToItsEnd("a seek past the count", low.slider);

  // Paused, the thumb dragged to the slider's right end and past it.
  await preview("Harbour Lights");
  await execute("document.querySelector('[aria-label=\"Pause preview\"]').click()");
  await until("paused", async () => (await deck()).endsWith("Paused"), 5_000);
  const harbour = await lengths();
  console.log("Harbour Lights", JSON.stringify(harbour));
  await watchEnd();
  const r = await execute("const b = document.querySelector('.qv-deck-seek').getBoundingClientRect(); return { x: b.left, y: b.top + b.height / 2, w: b.width }");
  const from = Math.round(r.x + 8 + (r.w - 16) * (harbour.at / harbour.slider));
  await w.actions([{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
    { type: "pointerMove", x: from, y: Math.round(r.y), origin: "viewport" },
    { type: "pointerDown", button: 0 },
    { type: "pointerMove", x: Math.round(r.x + r.w * 0.6), y: Math.round(r.y), origin: "viewport", duration: 150 },
    { type: "pointerMove", x: Math.round(r.x + r.w + 30), y: Math.round(r.y), origin: "viewport", duration: 150 },
    { type: "pointerUp", button: 0 },
  ] }]);
  // The end it lands at holds, paused, until ▶.
  await new Promise((done) => setTimeout(done, 1000));
  const held = { ...(await lengths()), ended: await execute("return window.__ended"), deck: await deck() };
  console.log("dragged to the end", JSON.stringify(held));
  assert.equal(held.ended, null, `a drag to the end ended the preview (${held.deck})`);
  assert.ok(held.at >= harbour.element - 0.5, `the drag landed at ${held.at} s, not by the end (${harbour.element} s)`);
  assert.match(held.deck, /^(?!0:00)\d+:\d\d \/ \d+:\d\d Paused$/);
  // ▶ from there: the deck reads Playing while the tail plays, then the end rewinds.
  const sawPlaying = await page(`() => new Promise((resolve) => {
    document.querySelector('[aria-label="Play preview"]').click()
    const t = setInterval(() => {
      const playing = document.querySelector('.qv-deck-state').textContent === 'Playing'
      if (playing || window.__ended) { clearInterval(t); resolve(playing) }
    }, 5)
  })`);
  assert.ok(sawPlaying, "the deck never read Playing while the tail played");
  await playsToItsEnd("▶ after the drag", harbour.slider);
  console.log("ok: the tail plays, and only its real end rewinds");
});
