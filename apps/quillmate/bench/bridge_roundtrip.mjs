// A command's round trip through the window's bridge: the test page calls
// "can_update_quietly" 2,000 times, one after the other, in 20 runs of 100,
// and reports the median and the slowest run's mean a call. Runs the window
// under Xvfb through WebKitGTK's WebDriver, like the window test.
//   node bridge_roundtrip.mjs <quillmate_test_shell>
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const exe = process.argv[2];
const root = mkdtempSync(join(tmpdir(), "quillmate-bench-"));
const children = [];
const end = (code) => { for (const c of children.reverse()) c.kill("SIGTERM"); rmSync(root, { recursive: true, force: true }); setTimeout(() => process.exit(code), 200); };

const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "inherit", "pipe"] });
children.push(xvfb);
const display = await new Promise((resolve) => { let out = ""; xvfb.stdio[3].on("data", (d) => { out += d; if (out.includes("\n")) resolve(":" + out.trim()); }); });
const port = await new Promise((resolve) => { const s = createServer(); s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); }); });
const env = { ...process.env, DISPLAY: display, VELMARO_DATA_DIR: join(root, "data"), HOME: join(root, "home"), NO_AT_BRIDGE: "1",
  VELMARO_MEETING_URL: "ws://127.0.0.1:9/none" };
delete env.WAYLAND_DISPLAY;
children.push(spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: "inherit" }));
const wd = `http://127.0.0.1:${port}`;
const request = async (method, path, body) => {
  const r = await fetch(wd + path, { method, headers: { "content-type": "application/json" }, body: body && JSON.stringify(body) });
  const j = await r.json();
  if (j.value && j.value.error) throw new Error(j.value.message);
  return j.value;
};
for (let i = 0; ; ++i) { try { await request("GET", "/status"); break; } catch (e) { if (i > 100) throw e; await new Promise((r) => setTimeout(r, 100)); } }

try {
  const { sessionId } = await request("POST", "/session", { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: exe, args: ["--automation"] } } } });
  const s = `/session/${sessionId}`;
  for (let i = 0; i < 100; ++i) {
    const ready = await request("POST", `${s}/execute/sync`, { script: "return !!window.shell", args: [] });
    if (ready) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const times = await request("POST", `${s}/execute/async`, { args: [], script: `const done = arguments[0];
    (async () => { const t = []; for (let r = 0; r < 20; ++r) { const a = performance.now(); for (let i = 0; i < 100; ++i) await window.shell.call("can_update_quietly"); t.push((performance.now() - a) / 100); } return t; })().then(done);` });
  // The page's clock is coarse (about 1 ms): each sample is the mean of 100 calls in a row.
  times.sort((a, b) => a - b);
  const median = times[times.length >> 1], worst = times[times.length - 1];
  console.log(`bridge round trip, 20 runs of 100 calls: median ${median.toFixed(3)} ms a call, slowest run ${worst.toFixed(3)} ms`);
  end(0);
} catch (e) { console.error(e); end(1); }
