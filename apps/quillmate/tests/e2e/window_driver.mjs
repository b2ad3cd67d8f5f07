// Opens the real window for a test: its own Xvfb, WebKitGTK's WebDriver and
// the program started for automation in a fresh data folder. quit() closes
// the window and waits for the program to end; close() ends them all, by
// process, and removes the folders.
//   const w = await openWindow(exe);  await w.call("status");  await w.close();
// A test that is a program of its own hands its steps to runWindowTest.
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { poll } from "./poll.mjs";

async function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Longer than any one script the tests run in the page.
const REQUEST_MS = 120_000;

// Everything started here, for stopAll() when a test gives up midway.
const started = [];

// Whether `program` is on the PATH.
function installed(program) {
  return (process.env.PATH ?? "").split(":").some((d) => d && existsSync(join(d, program)));
}

// The processes the driver started (the program it drives).
function programs(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").trim().split(" ").filter(Boolean);
  } catch {
    return [];
  }
}

export function stopAll() {
  for (const stop of started.splice(0).reverse()) stop();
}

// `dataDir`, when given, is a data folder of the caller's that outlives the
// window, so that a second window starts on the first one's library; `env`
// adds to the program's environment.
export async function openWindow(exe, { dataDir, env: extra = {} } = {}) {
  const root = mkdtempSync(join(tmpdir(), "quillmate-window-"));
  const children = [];
  let closed = false;
  const close = async () => {
    if (closed) return;
    closed = true;
    for (const c of children.reverse()) c.kill("SIGTERM");
    rmSync(root, { recursive: true, force: true });
  };
  started.push(close);
  try {
    // Xvfb picks a free display and writes its number to the given descriptor.
    const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
      { stdio: ["ignore", "ignore", "inherit", "pipe"] });
    children.push(xvfb);
    const display = await new Promise((resolve, reject) => {
      let out = "";
      xvfb.stdio[3].on("data", (d) => { out += d; if (out.includes("\n")) resolve(":" + out.trim()); });
      xvfb.on("exit", (c) => reject(new Error(`Xvfb ended with ${c}`)));
    });

    // A session bus of its own, as a desktop has: without one, GLib forks
    // dbus-launch from the page's process for each audio output it opens.
    const bus = spawn("dbus-daemon", ["--session", "--nofork", "--nosyslog", "--print-address=3"],
      { stdio: ["ignore", "ignore", "inherit", "pipe"] });
    children.push(bus);
    const busAddress = await new Promise((resolve, reject) => {
      let out = "";
      bus.stdio[3].on("data", (d) => { out += d; if (out.includes("\n")) resolve(out.trim()); });
      bus.on("error", reject);
      bus.on("exit", (c) => reject(new Error(`dbus-daemon ended with ${c}`)));
    });

    // A sound server with a silent output, as a desktop has one: without one,
    // the page's first audio output probes every sink GStreamer knows and holds
    // its main thread for a second or more. Where none is installed (a desktop
    // whose sound PipeWire serves), the window goes without.
    const runtime = { XDG_RUNTIME_DIR: root, HOME: join(root, "home") };
    if (installed("pulseaudio")) {
      const sound = spawn("pulseaudio", ["-n", "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr", "--log-level=error",
        "--load=module-null-sink", "--load=module-native-protocol-unix"],
        { env: { ...process.env, ...runtime }, stdio: ["ignore", "ignore", "inherit"] });
      children.push(sound);
      await new Promise((resolve, reject) => {
        sound.on("error", reject);
        sound.on("exit", (c) => reject(new Error(`pulseaudio ended with ${c}`)));
        poll("the sound server", () => existsSync(join(root, "pulse", "native")), 10_000, 20).then(resolve, reject);
      });
    }

    const port = await freePort();
    const env = {
      ...process.env, ...runtime, DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: busAddress, VELMARO_DATA_DIR: dataDir ?? join(root, "data"),
      NO_AT_BRIDGE: "1", WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: "1",
      VELMARO_MEETING_URL: "ws://127.0.0.1:9/none",
      UBSAN_OPTIONS: [process.env.UBSAN_OPTIONS, `suppressions=${fileURLToPath(new URL("ubsan.supp", import.meta.url))}`]
        .filter(Boolean).join(":"),
      ...extra,
    };
    delete env.WAYLAND_DISPLAY;
    const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"],
      { env, stdio: ["ignore", "inherit", "inherit"] });
    children.push(driver);

    const wd = `http://127.0.0.1:${port}`;
    // No driver request may hang a test: one that gets no answer fails, naming itself.
    const request = async (method, path, body) => {
      const r = await fetch(wd + path, { method, headers: { "content-type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(REQUEST_MS) })
        .catch((e) => { throw new Error(`${method} ${path}: ${e.name === "TimeoutError" ? "no answer" : e.message}`); });
      const j = await r.json();
      if (j.value && j.value.error) throw new Error(`${method} ${path}: ${j.value.error}: ${j.value.message}`);
      return j.value;
    };
    // A crowded machine may take its time to start the driver.
    for (const end = Date.now() + 30_000; ;) {
      try { await request("GET", "/status"); break; } catch (e) {
        if (Date.now() > end) throw e;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    const session = await request("POST", "/session", { capabilities: { alwaysMatch: {
      "webkitgtk:browserOptions": { binary: exe, args: ["--automation"] } } } });
    const s = `/session/${session.sessionId}`;

    const w = {
      root,
      request,
      // A script's value, run in the page.
      execute: (script, ...args) => request("POST", `${s}/execute/sync`, { script, args }),
      // Runs `body` in the page; it gets `done` and answers through it.
      run: (body, ...args) => request("POST", `${s}/execute/async`, {
        script: `const done = arguments[arguments.length - 1]; (${body})(done, ...Array.from(arguments).slice(0, -1));`,
        args }),
      // The value of a function (its text, given `args`) run in the page, a
      // promise awaited; its error is thrown here.
      value: async (body, ...args) => {
        const r = await w.run(`(done, ...args) => Promise.resolve((${body})(...args)).then((v) => done({ ok: v }), (e) => done({ err: String(e && e.message || e) }))`, ...args);
        if ("err" in r) throw new Error(r.err);
        return r.ok;
      },
      // A command through the window's bridge, as the page sends it; its error is thrown.
      invoke: (cmd, args = {}) => w.value("(cmd, args) => window.webkit.messageHandlers.quillmate.postMessage({ cmd, args })", cmd, args),
      // A command through the test page's `window.shell`: {ok} or {err}.
      call: (cmd, args = {}) => w.run(
        "(done, cmd, args) => window.shell.call(cmd, args).then((v) => done({ ok: v }), (e) => done({ err: String(e) }))",
        cmd, args),
      // Real input through the driver: WebDriver action sequences, then their release.
      actions: async (sources) => {
        await request("POST", `${s}/actions`, { actions: sources });
        await request("DELETE", `${s}/actions`);
      },
      // Polls fn until it answers something truthy, and answers that.
      until: (what, fn, ms) => poll(what, fn, ms, 200),
      // Loads the page again and waits for it, as WebDriver's refresh does.
      reload: () => request("POST", `${s}/refresh`, {}),
      screenshot: async () => Buffer.from(await request("GET", `${s}/screenshot`), "base64"),
      // Closes the window and waits for the program to end; its folders stay until close().
      quit: async () => {
        // The driver may answer that the window is gone already; the program ends either way.
        await request("DELETE", s).catch(() => {});
        await poll("the program to end", () => programs(driver.pid).length === 0, 30_000, 50);
      },
      close: async () => {
        await request("DELETE", s).catch(() => {});  // closing the window ends the program
        await close();
      },
    };
    return w;
  } catch (e) {
    await close();
    throw e;
  }
}

// Runs `steps(w)` on a window opened for it, then exits: 0 once they return,
// 1 when they throw or `timeoutMs` passes. The window and everything started
// for it are ended either way.
export async function runWindowTest(exe, steps, { timeoutMs = 300_000 } = {}) {
  let w;
  const finish = async (code, graceful = true) => {
    clearTimeout(deadline);
    if (w && graceful) await w.close();
    stopAll();
    setTimeout(() => process.exit(code), 200);
  };
  const deadline = setTimeout(() => { console.error("timed out"); finish(1, false); }, timeoutMs);
  try {
    w = await openWindow(exe);
    await steps(w);
    await finish(0);
  } catch (e) {
    console.error(e);
    await finish(1);
  }
}

// Saves the window's screenshot at `pngPath`; answers the PNG and how many of
// its pixels are dark and how many light.
export async function saveScreenshot(w, pngPath) {
  const png = await w.screenshot();
  writeFileSync(pngPath, png);
  return { png, ...darkPixels(pngPath) };
}

// How many of a PNG's pixels are dark and how many light: a page with text
// has some of both, a blank or black capture has not.
function darkPixels(pngPath) {
  const gray = execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-i", pngPath, "-f", "rawvideo",
    "-pix_fmt", "gray", "-"], { maxBuffer: 1 << 24 });
  const dark = gray.filter((v) => v < 128).length;
  return { dark, light: gray.length - dark, total: gray.length };
}
