// The real window under Xvfb, driven through WebKitGTK's WebDriver: it opens
// at 1280 x 820 titled "Velmaro Vantry", a command round trip works, an event
// arrives, an <audio> element plays a listening copy through the window's
// own scheme, and a screenshot shows the page.
//   node window_e2e.mjs <quillmate executable> <screenshot.png>
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

const [exe, screenshotPath] = process.argv.slice(2);
const root = mkdtempSync(join(tmpdir(), "quillmate-window-"));
const exports = join(root, "exports");
mkdirSync(exports);
for (const [name, freq] of [["Night Drive v1.wav", 220], ["Night Drive v2.wav", 330]]) {
  execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-f", "lavfi", "-i",
    `sine=frequency=${freq}:duration=24:sample_rate=44100`, "-af", "volume=0.5", join(exports, name)]);
}

const children = [];
const deadline = setTimeout(() => { console.error("timed out"); cleanup(1); }, 300_000);
function cleanup(code) {
  clearTimeout(deadline);
  for (const c of children.reverse()) c.kill("SIGTERM");
  rmSync(root, { recursive: true, force: true });
  setTimeout(() => process.exit(code), 200);
}

async function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Xvfb picks a free display and writes its number to the given descriptor.
const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
  { stdio: ["ignore", "ignore", "inherit", "pipe"] });
children.push(xvfb);
const display = await new Promise((resolve, reject) => {
  let out = "";
  xvfb.stdio[3].on("data", (d) => { out += d; if (out.includes("\n")) resolve(":" + out.trim()); });
  xvfb.on("exit", (c) => reject(new Error(`Xvfb ended with ${c}`)));
});

const port = await freePort();
const env = {
  ...process.env, DISPLAY: display, VELMARO_DATA_DIR: join(root, "data"), HOME: join(root, "home"),
  XDG_RUNTIME_DIR: root, NO_AT_BRIDGE: "1", WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: "1",
  UBSAN_OPTIONS: [process.env.UBSAN_OPTIONS, `suppressions=${fileURLToPath(new URL("ubsan.supp", import.meta.url))}`]
    .filter(Boolean).join(":"),
};
delete env.WAYLAND_DISPLAY;
const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "inherit", "inherit"] });
children.push(driver);

const wd = `http://127.0.0.1:${port}`;
async function request(method, path, body) {
  const r = await fetch(wd + path, { method, headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body) });
  const j = await r.json();
  if (j.value && j.value.error) throw new Error(`${method} ${path}: ${j.value.error}: ${j.value.message}`);
  return j.value;
}
for (let i = 0; ; ++i) {
  try { await request("GET", "/status"); break; } catch (e) {
    if (i > 100) throw e;
    await new Promise((r) => setTimeout(r, 100));
  }
}

try {
  const session = await request("POST", "/session", { capabilities: { alwaysMatch: {
    "webkitgtk:browserOptions": { binary: exe, args: ["--automation"] } } } });
  const s = `/session/${session.sessionId}`;
  // Runs `body` in the page; it gets `done` and answers through it.
  const run = (body, ...args) => request("POST", `${s}/execute/async`, {
    script: `const done = arguments[arguments.length - 1]; (${body})(done, ...Array.from(arguments).slice(0, -1));`,
    args });
  const call = (cmd, args = {}) => run(
    "(done, cmd, args) => window.shell.call(cmd, args).then((v) => done({ ok: v }), (e) => done({ err: String(e) }))",
    cmd, args);
  const until = async (what, fn, ms) => {
    const end = Date.now() + ms;
    while (!(await fn())) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 200));
    }
  };

  await until("the page", async () => (await request("POST", `${s}/execute/sync`,
    { script: "return document.getElementById('host') && document.getElementById('host').textContent", args: [] })) === "window", 30_000);
  const inner = await request("POST", `${s}/execute/sync`, { script: "return [window.innerWidth, window.innerHeight]", args: [] });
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
  const eventNames = () => request("POST", `${s}/execute/sync`,
    { script: "return window.shell.events.map((e) => e.name)", args: [] });
  await until("status-changed", async () => (await eventNames()).includes("status-changed"), 60_000);
  await until("a ready version", async () =>
    (await call("library")).ok.songs.some((song) => song.versions.some((v) => v.ready)), 180_000);
  await until("library-changed", async () => (await eventNames()).includes("library-changed"), 30_000);
  // The payload crosses as JSON text and arrives as the status record.
  const status = await request("POST", `${s}/execute/sync`,
    { script: "return window.shell.events.find((e) => e.name === 'status-changed').payload", args: [] });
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

  const png = Buffer.from(await request("GET", `${s}/screenshot`), "base64");
  assert.equal(png.subarray(1, 4).toString(), "PNG");
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1280, 820]);
  writeFileSync(screenshotPath, png);
  // The page's text is dark on a light ground: a blank or black capture has
  // no such mix.
  const gray = execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-i", screenshotPath, "-f", "rawvideo",
    "-pix_fmt", "gray", "-"], { maxBuffer: 1 << 24 });
  const dark = gray.filter((v) => v < 128).length;
  assert.ok(dark > 20 && dark < gray.length / 2, `screenshot: ${dark} dark pixels of ${gray.length}`);
  await request("DELETE", s).catch(() => {});  // closing the window ends the program
  console.log("ok: window size, title, commands, events, playback and screenshot", JSON.stringify(played));
  cleanup(0);
} catch (e) {
  console.error(e);
  cleanup(1);
}
