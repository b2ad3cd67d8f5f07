// The program's test host started and stopped again and again with the
// meeting point answering, each run stopped at another moment of the phone
// link's start: at once, a moment later, as the meeting point checks its
// login, and once connected, after the meeting point sent values nested
// 70,000 deep, which the program must read past: it still answers a pair
// request that follows them. Every run must end by itself with status 0
// (the sanitizer build ends otherwise on a fault or a leak), within 30 s,
// without a sanitizer report or a warning that the phone link outlived the
// stop on its standard error.
//   node start_stop_e2e.mjs <quillmate executable> <meeting stand-in> <peer/tests/meeting_e2e.mjs>
// QUILLMATE_START_STOP_RUNS sets the number of runs: 40 by default, to keep
// the suite short under the sanitizers; the full proof is 100.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { startTestHost } from "./test_host.mjs";

const [exe, standinExe, meetingModule] = process.argv.slice(2);
const runs = Number(process.env.QUILLMATE_START_STOP_RUNS || 40);
const { startStandin } = await import(pathToFileURL(meetingModule).href);
const root = mkdtempSync(join(tmpdir(), "quillmate-start-stop-"));

// What a run's standard error must not hold.
const faults = [/Sanitizer/, /runtime error/, /didn't stop within/, /didn't shut down within/];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Whether the child ended, its output read to the end, within `ms`.
function closedWithin(closed, ms) {
  return Promise.race([closed.then(() => true), sleep(ms).then(() => false)]);
}

// When run `i` is stopped, counted from its first line: wait() resolves then.
function moment(i, meeting, authsBefore) {
  const auths = () => meeting.lines.filter((l) => l.event === "auth").length;
  const nextAuth = () => meeting.next((l) => l.event === "auth" && auths() > authsBefore, 60_000);
  switch (i % 4) {
    case 0: return { name: "at once", wait: async () => {} };
    case 1: return { name: "starting", wait: () => sleep((i * 37) % 500) };
    case 2: return { name: "at login", wait: nextAuth };
    default: return { name: "connected, deep messages", wait: () => nextAuth().then(() => sleep(300)).then(() => sendDeep(meeting, i)) };
  }
}

const deep = "[".repeat(70_000) + "]".repeat(70_000);
const relayed = (from, body) => JSON.stringify({ t: "msg", from, kind: "pair", body });
const deepTexts = [
  `{"t":"error","code":${deep},"ref":"r"}`,
  `{"t":"error","code":"c","ref":${deep}}`,
  relayed("d-stranger", `{"t":"pair.request","reqId":${deep}}`),
  `{"t":"presence","id":"d-stranger","lastSeenAt":${deep}}`,
];

// The deep texts, then a pair request from another device: resolves once
// the program has answered it.
async function sendDeep(meeting, i) {
  const probe = `d-probe-${i}`;
  for (const text of [...deepTexts, relayed(probe, '{"t":"pair.request","reqId":"probe"}')])
    if (!(await meeting.send(text))) throw new Error("no desktop connection to send to");
  await meeting.next((l) => l.event === "desktop" && l.message?.to === probe, 30_000);
}

let meeting;
let code = 0;
const started = Date.now();
try {
  meeting = await startStandin(standinExe);
  for (let i = 0; i < runs; ++i) {
    const authsBefore = meeting.lines.filter((l) => l.event === "auth").length;
    const { host, base } = startTestHost(exe, root, { VELMARO_MEETING_URL: meeting.url }, { stderr: "pipe" });
    let stderr = "";
    host.stderr.on("data", (d) => (stderr += d));
    const closed = new Promise((r) => host.once("close", r));
    const when = moment(i, meeting, authsBefore);
    try {
      await base;
      await when.wait();
    } catch (e) {
      host.kill("SIGKILL");
      throw new Error(`run ${i} (${when.name}) didn't get going: ${e.message}\n${stderr}`);
    }
    host.kill("SIGTERM");
    if (!(await closedWithin(closed, 30_000))) {
      host.kill("SIGKILL");
      throw new Error(`run ${i} (${when.name}) still running 30 s after the stop\n${stderr}`);
    }
    const fault = faults.find((f) => f.test(stderr));
    if (host.exitCode !== 0 || fault)
      throw new Error(`run ${i} (${when.name}) ended with ${host.exitCode ?? host.signalCode}` +
        `${fault ? `, its output matching ${fault}` : ""}\n${stderr}`);
  }
  const auths = meeting.lines.filter((l) => l.event === "auth");
  if (auths.length < runs / 2 || auths.some((a) => a.valid !== true))
    throw new Error(`logins: ${JSON.stringify(auths)}`);
  console.log(`ok: ${runs} runs stopped cleanly in ${((Date.now() - started) / 1000).toFixed(1)} s, ` +
    `${auths.length} logins`);
} catch (e) {
  console.error(e.message ?? e);
  code = 1;
}
await meeting?.stop();
rmSync(root, { recursive: true, force: true });
process.exit(code);
