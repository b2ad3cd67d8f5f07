// Starts the program's loopback test host over folders inside `root` (its
// data in root/data, HOME root/home, no display); `env` adds to its
// environment. Gives the child at once, so a caller can end it whatever
// happens, and `base`, which resolves to the host's address once its first
// line names it, or rejects when the first line is anything else or the
// program ends first. The child's standard error goes to ours, or to
// `host.stderr` with { stderr: "pipe" }.
import { spawn } from "node:child_process";
import { join } from "node:path";

export function startTestHost(exe, root, env = {}, { stderr = "inherit" } = {}) {
  const host = spawn(exe, ["--test-host"], {
    env: { ...process.env, VELMARO_DATA_DIR: join(root, "data"), HOME: join(root, "home"), DISPLAY: "", ...env },
    stdio: ["ignore", "pipe", stderr],
  });
  const base = new Promise((resolve, reject) => {
    let out = "";
    host.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^QUILLMATE_TEST_HOST (http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/)\n/);
      if (m) resolve(m[1]);
      else if (out.includes("\n")) reject(new Error(`unexpected first line: ${out}`));
    });
    host.on("exit", (code, signal) => reject(new Error(`the host ended (${code ?? signal}) before listening`)));
  });
  return { host, base };
}
