// The program users run, with its embedded front end, in the real window:
// the page loads under the window's policy, takes the window's bridge,
// draws itself, and a command sent from it is answered.
//   node window_app_e2e.mjs <quillmate executable> <screenshot.png>
import { writeFileSync } from "node:fs";
import assert from "node:assert/strict";
import { openWindow, darkPixels, stopAll } from "./window_driver.mjs";

const [exe, screenshotPath] = process.argv.slice(2);
let w;
const deadline = setTimeout(() => { console.error("timed out"); finish(1, false); }, 300_000);
async function finish(code, graceful = true) {
  clearTimeout(deadline);
  if (w && graceful) await w.close();
  stopAll();
  setTimeout(() => process.exit(code), 200);
}

try {
  w = await openWindow(exe);
  const { execute, run, until } = w;
  // The bridge module defines the event entry only when it found the
  // window's message handler, and the app then fills its mount point.
  await until("the front end", async () => await execute(
    "return typeof window.__quillmateEvent === 'function' && document.querySelector('#app') !== null && " +
    "document.querySelector('#app').children.length > 0"), 60_000);
  assert.equal(await execute("return document.title"), "Velmaro Vantry");
  assert.equal(await execute("return location.href"), "quillmate://app/index.html");
  const status = await run(`(done) => window.webkit.messageHandlers.quillmate.postMessage({ cmd: "status", args: {} })
    .then((v) => done({ ok: v }), (e) => done({ err: String(e) }))`);
  assert.equal(typeof status.ok?.phase, "string", JSON.stringify(status));

  const png = await w.screenshot();
  writeFileSync(screenshotPath, png);
  const { dark, light, total } = darkPixels(screenshotPath);
  assert.ok(dark > 20 && light > 20, `screenshot: ${dark} dark and ${light} light pixels of ${total}`);
  console.log("ok: the front end runs in the window", JSON.stringify({ dark, light }));
  await finish(0);
} catch (e) {
  console.error(e);
  await finish(1);
}
