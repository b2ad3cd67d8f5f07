// Waiting in the browser tests (the shell's and the phone runs'): calls `fn`
// every `everyMs` until it gives something truthy and gives that; throws
// after `timeoutMs`.
export async function poll(what, fn, timeoutMs, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}
