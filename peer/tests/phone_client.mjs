// The phone web app's side of the data channels, inside the phone's page:
// requests on "ctl" matched to their replies by id, byte ranges gathered
// from their frames on "bytes" and closed by "done", and a player that
// plays a version through Media Source Extensions from its fragment index.
// phone_page.mjs exposes it as window.phone.client(sid).

const FRAME_HEADER = 8;

export function client(session) {
  const ctl = session.channels.ctl;
  const bytes = session.channels.bytes;
  // Replies by request id; a range's collector by its id.
  const waiting = new Map();
  const ranges = new Map();
  // Frames with an id no range waits for (a cancelled one, say).
  const stray = new Map();
  const pushes = [];
  // Every text on "ctl" as it arrived, whatever took it.
  const received = [];
  let nextId = 1;

  ctl.addEventListener('message', (m) => {
    received.push({ at: performance.now(), text: m.data });
    const message = JSON.parse(m.data);
    if (message.id === undefined || message.id === null) {
      if (message.t === 'hello' && waiting.has('hello')) {
        waiting.get('hello')(message);
        waiting.delete('hello');
      } else {
        pushes.push(message);
      }
      return;
    }
    const range = ranges.get(message.id);
    if (range) return range.onCtl(message);
    const resolve = waiting.get(message.id);
    if (resolve) {
      waiting.delete(message.id);
      resolve(message);
    } else {
      pushes.push(message);
    }
  });
  bytes.addEventListener('message', (m) => {
    const view = new DataView(m.data);
    const id = view.getUint32(0);
    const range = ranges.get(id);
    if (range) range.onFrame(view.getUint32(4), new Uint8Array(m.data, FRAME_HEADER));
    else stray.set(id, (stray.get(id) ?? 0) + 1);
  });

  const ask = (message) => {
    const id = message.id ?? nextId++;
    return new Promise((resolve) => {
      waiting.set(id, resolve);
      ctl.send(JSON.stringify({ ...message, id }));
    });
  };

  /**
   * One "get": resolves at its "done" (or its error) with the head, the bytes
   * in order, the frame count and whether every frame's offset followed on
   * from the last. "done" says the range's last frame has left the desktop;
   * a frame lost on the way is sent again and may still arrive after it on
   * "bytes", so a "done" that comes early (`early`, the bytes still missing)
   * waits up to 10 s for them; `short` when they never came. `headAt` and
   * `firstFrameAt` are when the head and the first frame arrived
   * (performance.now()), `beforeHead` the frames that came before the head.
   */
  const get = ({ key, start, end, id = nextId++, onFrame }) =>
    new Promise((resolve) => {
      const parts = [];
      let head = null;
      let received = 0;
      let frames = 0;
      let inOrder = true;
      let early = 0;
      let doneAt = null;
      let headAt = null;
      let firstFrameAt = null;
      let beforeHead = 0;
      const length = () => head.end - head.start;
      const finish = (result) => {
        clearTimeout(doneAt);
        ranges.delete(id);
        const data = new Uint8Array(received);
        let at = 0;
        for (const p of parts) {
          data.set(p, at);
          at += p.length;
        }
        resolve({ id, head, frames, inOrder, data, headAt, firstFrameAt, beforeHead, ...result });
      };
      ranges.set(id, {
        onCtl(message) {
          if (message.t === 'head') {
            head = message;
            headAt = performance.now();
          }
          else if (message.t === 'done') {
            if (!head || received >= length()) return finish({ done: true, early, short: !head || received !== length() });
            early = length() - received;
            doneAt = setTimeout(() => finish({ done: true, early, short: true }), 10_000);
          } else finish({ error: message.code });
        },
        onFrame(offset, data) {
          if (firstFrameAt === null) firstFrameAt = performance.now();
          if (!head) beforeHead += 1;
          const expected = (head ? head.start + received : start + received) % 2 ** 32;
          if (offset !== expected) inOrder = false;
          parts.push(data.slice());
          received += data.length;
          frames += 1;
          onFrame?.(frames);
          if (doneAt !== null && received >= length()) finish({ done: true, early, short: received !== length() });
        },
      });
      const request = { t: 'get', id, key, start };
      if (end !== undefined) request.end = end;
      ctl.send(JSON.stringify(request));
    });

  // A request written out by the caller (numbers JSON.stringify can't
  // write), answered under `id`.
  const askRaw = (id, text) =>
    new Promise((resolve) => {
      waiting.set(id, resolve);
      ctl.send(text);
    });

  return {
    hello: () =>
      new Promise((resolve) => {
        waiting.set('hello', resolve);
        ctl.send(JSON.stringify({ t: 'hello', v: 1 }));
      }),
    ask,
    askRaw,
    get,
    cancel: (id) => ctl.send(JSON.stringify({ t: 'cancel', id })),
    send: (text) => ctl.send(text),
    nextId: () => nextId++,
    stray: (id) => stray.get(id) ?? 0,
    pushes: () => pushes.splice(0),
    /** The texts received on "ctl" from entry `from` on, each {at, text}. */
    received: (from = 0) => received.slice(from),
    receivedCount: () => received.length,
  };
}

export async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
}

/**
 * Plays the version `key` in a new audio element through Media Source
 * Extensions: its fragment index from "index.get", then the init segment and
 * the fragments, each by a "get" of its byte range. Resolves once the
 * element's time has passed `untilS`, with what it took.
 */
export async function play(phoneClient, key, untilS, timeoutMs = 60_000) {
  const reply = await phoneClient.ask({ t: 'index.get', key });
  if (reply.t !== 'index') throw new Error(`index.get: ${JSON.stringify(reply)}`);
  const { index } = reply;
  if (!MediaSource.isTypeSupported(index.mime)) throw new Error(`this browser can't play ${index.mime}`);
  const audio = document.createElement('audio');
  audio.muted = true;
  document.body.append(audio);
  const source = new MediaSource();
  audio.src = URL.createObjectURL(source);
  await new Promise((r) => source.addEventListener('sourceopen', r, { once: true }));
  const buffer = source.addSourceBuffer(index.mime);
  const append = (data) =>
    new Promise((resolve, reject) => {
      buffer.addEventListener('updateend', resolve, { once: true });
      buffer.addEventListener('error', () => reject(new Error('the source buffer refused a segment')), { once: true });
      buffer.appendBuffer(data);
    });
  const fetch = async (start, end) => {
    const range = await phoneClient.get({ key, start, end });
    if (!range.done || range.short) throw new Error(`get ${start}..${end}: ${JSON.stringify({ ...range, data: undefined })}`);
    return range.data;
  };
  const edges = [...index.frags.map(([, offset]) => offset), index.size];
  await append(await fetch(0, index.init));
  let fetched = 0;
  const started = performance.now();
  // The fragments in order, the first two before playing starts.
  const next = async () => {
    if (fetched + 1 >= edges.length) return false;
    await append(await fetch(edges[fetched], edges[fetched + 1]));
    fetched += 1;
    return true;
  };
  await next();
  await next();
  await audio.play();
  while (audio.currentTime <= untilS) {
    if (performance.now() - started > timeoutMs) throw new Error(`playing stopped at ${audio.currentTime} s`);
    if (buffer.buffered.length === 0 || buffer.buffered.end(0) - audio.currentTime < 4) {
      if (!(await next()) && source.readyState === 'open') source.endOfStream();
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  const result = { currentTime: audio.currentTime, fragments: fetched, of: edges.length - 1, mime: index.mime };
  audio.pause();
  audio.remove();
  return result;
}
