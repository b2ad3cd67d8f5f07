// The program users run, with its embedded front end, in the real window:
// the page loads under the window's policy, takes the window's bridge,
// draws itself, and a command sent from it is answered.
//   node window_app_e2e.mjs <quillmate executable> <screenshot.png>
import assert from "node:assert/strict";
import { runWindowTest, saveScreenshot } from "./window_driver.mjs";

const [exe, screenshotPath] = process.argv.slice(2);
await runWindowTest(exe, async (w) => {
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

  const { dark, light, total } = await saveScreenshot(w, screenshotPath);
  assert.ok(dark > 20 && light > 20, `screenshot: ${dark} dark and ${light} light pixels of ${total}`);
  console.log("ok: the front end runs in the window", JSON.stringify({ dark, light }));
});
