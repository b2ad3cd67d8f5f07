// A minimal page for testing the shell's two hosts: `window.shell.call` runs
// a command, `window.shell.events` collects delivered events.
const events = [];
let call;
const testHost = location.protocol === "http:" && location.hostname === "127.0.0.1" &&
  /^\/[0-9a-f]{32}\//.test(location.pathname);

if (testHost) {
  const base = location.pathname.slice(0, 34);
  const ws = new WebSocket(`ws://${location.host}${base}ipc`);
  const pending = new Map();
  let next = 1;
  const open = new Promise((resolve) => ws.addEventListener("open", resolve));
  ws.addEventListener("message", (m) => {
    const msg = JSON.parse(m.data);
    if ("event" in msg) return events.push({ name: msg.event, payload: msg.payload });
    const p = pending.get(msg.id);
    pending.delete(msg.id);
    if (!p) return;
    if ("err" in msg) p.reject(msg.err); else p.resolve(msg.ok);
  });
  call = async (cmd, args = {}) => {
    await open;
    const id = next++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      ws.send(JSON.stringify({ id, cmd, args }));
    });
  };
} else {
  window.__quillmateEvent = (name, payloadJson) => events.push({ name, payload: JSON.parse(payloadJson) });
  // The window rejects with an Error whose message is the error text.
  call = (cmd, args = {}) => window.webkit.messageHandlers.quillmate.postMessage({ cmd, args })
    .catch((e) => { throw e instanceof Error ? e.message : e; });
}

window.shell = { call, events, listen: (event) => call("plugin:event|listen", { event }) };
document.getElementById("host").textContent = testHost ? "test host" : "window";
