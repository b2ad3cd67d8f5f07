// The program users run, in the real window: what it logs is in "Velmaro
// Vantry.log" in its state folder while it runs and after the window closed,
// and the problem report offers those lines. An export FFmpeg cannot read
// makes the core log a warning; the watched files are never written.
//   node window_log_e2e.mjs <quillmate executable>
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { runWindowTest } from "./window_driver.mjs";

const [exe] = process.argv.slice(2);

const checksums = (dir) => Object.fromEntries(readdirSync(dir).map((f) =>
  [f, createHash("sha256").update(readFileSync(join(dir, f))).digest("hex")]));

await runWindowTest(exe, async (w) => {
  const { execute, until, value: page, invoke: call } = w;
  const logFile = join(w.root, "home", ".local", "state", "io.dornwick.velmaro.vantry", "Velmaro Vantry.log");

  // A WAV header without its data: the scan takes it, FFmpeg refuses it. Old
  // enough that the scan does not wait for it to settle.
  const exports = join(w.root, "exports");
  mkdirSync(exports);
  const damaged = join(exports, "Damaged mix.wav");
  writeFileSync(damaged, Buffer.concat([Buffer.from("RIFF\x24\x10\x00\x00WAVEfmt "), Buffer.alloc(4096, 3)]));
  const hourAgo = new Date(Date.now() - 3_600_000);
  utimesSync(damaged, hourAgo, hourAgo);
  const sums = checksums(exports);

  await until("the front end", async () => await execute(
    "return typeof window.__quillmateEvent === 'function' && document.querySelector('#app') !== null && " +
    "document.querySelector('#app').children.length > 0"), 60_000);
  await call("add_folder", { path: exports, skip: [] });
  await until("the problem file", async () => {
    const s = await call("status");
    return s.phase === "idle" && s.errors.length === 1;
  }, 120_000);

  const logged = () => readFileSync(logFile, "utf8");
  const warning = /\[vantry_core::worker\] \[warning\] processing .*Damaged mix\.wav failed/;
  assert.match(logged(), warning, "the warning is in the log file while the window runs");

  // The page shows its first run until it reads a watched folder.
  await w.reload();
  const reportButton = "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Report a problem')";
  await until("the sidebar", () => execute(`return !!${reportButton}`), 60_000);
  await execute(`${reportButton}.click()`);
  const offered = await until("the report's log", async () => {
    const text = await execute("return document.querySelector('.qv-report-check')?.textContent ?? ''");
    const n = Number(/(\d+) lines/.exec(text)?.[1] ?? 0);
    return n > 0 ? n : null;
  }, 30_000);
  await page(`() => { [...document.querySelectorAll('button')].find((b) => /exactly what's sent/.test(b.textContent)).click(); return true }`);
  const preview = await until("the report's preview", () => execute("return document.querySelector('.qv-report-preview pre')?.textContent ?? null"), 10_000);
  assert.match(preview, new RegExp(`log \\(last ${offered} lines\\):`));
  assert.match(preview, warning);

  await w.quit();
  const after = logged();
  assert.ok(statSync(logFile).size > 0 && after.split("\n").filter(Boolean).length >= offered,
    `the log after the window closed: ${after.length} bytes`);
  assert.match(after, warning);
  assert.deepEqual(checksums(exports), sums, "the watched files are unchanged");
  console.log("ok: the window's log is in its file and in the report", JSON.stringify({ lines: offered, bytes: after.length }));
});
