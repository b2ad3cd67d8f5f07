// The real window under Xvfb, driven through WebKitGTK's WebDriver: it opens
// at 1280 x 820 titled "Velmaro Vantry", a command round trip works, an event
// arrives, an <audio> element plays a listening copy through the window's
// own scheme, and a screenshot shows the page.
//   node window_e2e.mjs <quillmate executable with the test page> <screenshot.png>
import { join } from "node:path";
import assert from "node:assert/strict";
import { makeNightDrive } from "./exports.mjs";
import { runWindowTest, saveScreenshot } from "./window_driver.mjs";

const [exe, screenshotPath] = process.argv.slice(2);
await runWindowTest(exe, async (w) => {
  const { execute, run, call, until } = w;
  const exports = join(w.root, "exports");
  makeNightDrive(exports);

  await until("the page", async () =>
    (await execute("return document.getElementById('host') && document.getElementById('host').textContent")) === "window",
    30_000);
  const inner = await execute("return [window.innerWidth, window.innerHeight]");
  assert.deepEqual(inner, [1280, 820]);
  assert.deepEqual(await call("plugin:window|title"), { ok: "Velmaro Vantry" });
  assert.deepEqual(await call("plugin:window|inner_size"), { ok: { width: 1280, height: 820 } });
  assert.deepEqual(await call("plugin:window|is_maximized"), { ok: false });
  assert.deepEqual(await call("plugin:window|close"), { err: "Command plugin:window|close not allowed by ACL" });
  assert.equal((await call("status")).ok.phase, "idle");
  assert.deepEqual(await call("folders"), { ok: [] });

  await call("plugin:event|listen", { event: "library-changed" });
  await call("plugin:event|listen", { event: "status-changed" });
  const folder = await call("add_folder", { path: exports });
  assert.equal(folder.ok.path, exports, JSON.stringify(folder));
  const eventNames = () => execute("return window.shell.events.map((e) => e.name)");
  await until("status-changed", async () => (await eventNames()).includes("status-changed"), 60_000);
  await until("a ready version", async () =>
    (await call("library")).ok.songs.some((song) => song.versions.some((v) => v.ready)), 180_000);
  await until("library-changed", async () => (await eventNames()).includes("library-changed"), 30_000);
  // The payload crosses as JSON text and arrives as the status record.
  const status = await execute("return window.shell.events.find((e) => e.name === 'status-changed').payload");
  assert.equal(typeof status.phase, "string", JSON.stringify(status));
  const library = (await call("library")).ok;
  const version = library.songs.flatMap((song) => song.versions).find((v) => v.ready);
  const url = (await call("stream_url", { assetKey: version.assetKey })).ok;
  // The media address (WebKitGTK's player takes no custom scheme), and the
  // same file through the window's own scheme.
  const media = url.match(/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/asset\/([^/]+)$/);
  assert.ok(media, url);
  for (const address of [url, "quillmate://app/asset/" + media[1]]) {
    const probe = await run(`(done, src) => fetch(src, { headers: { Range: "bytes=0-9" } }).then(
      async (r) => done({ status: r.status, type: r.headers.get("content-type"), range: r.headers.get("content-range"),
        length: (await r.arrayBuffer()).byteLength }), (e) => done({ error: String(e) }))`, address);
    assert.equal(probe.status, 206, `${address}: ${JSON.stringify(probe)}`);
    assert.equal(probe.type, "audio/mp4");
    assert.equal(probe.length, 10);
    assert.match(probe.range, /^bytes 0-9\/\d+$/);
    const refused = await run(`(done, src) => fetch(src).then((r) => done(r.status), (e) => done(String(e)))`,
      address.replace(/listen/, "features"));
    assert.equal(refused, 403, address);
  }

  const played = await run(`(done, src) => {
    const audio = document.getElementById("player");
    audio.addEventListener("error", () => done({ error: audio.error && audio.error.code }));
    audio.src = src;
    audio.play().catch((e) => done({ error: String(e) }));
    const t = setInterval(() => { if (audio.currentTime > 0.5) { clearInterval(t); done({ time: audio.currentTime, duration: audio.duration }); } }, 50);
  }`, url);
  assert.ok(!played.error && played.time > 0.5 && played.duration > 20, `playback: ${JSON.stringify(played)}`);

  const { png, dark, total } = await saveScreenshot(w, screenshotPath);
  assert.equal(png.subarray(1, 4).toString(), "PNG");
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1280, 820]);
  // The page's text is dark on a light ground: a blank or black capture has
  // no such mix.
  assert.ok(dark > 20 && dark < total / 2, `screenshot: ${dark} dark pixels of ${total}`);
  console.log("ok: window size, title, commands, events, playback and screenshot", JSON.stringify(played));
});
