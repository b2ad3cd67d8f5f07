// The browser's side of the interop tests: the phone's role. It offers,
// opens "ctl" (text) and "bytes" (binary) and reports what happens.
window.rtc = (() => {
  const report = (e) => console.log('EVENT ' + JSON.stringify(e));
  const state = { pc: null, channels: {}, inbox: { ctl: [], bytes: [] } };

  async function offer() {
    const pc = new RTCPeerConnection();
    state.pc = pc;
    pc.oniceconnectionstatechange = () => report({ ice: pc.iceConnectionState });
    pc.onconnectionstatechange = () => report({ connection: pc.connectionState });
    for (const label of ['ctl', 'bytes']) {
      const ch = pc.createDataChannel(label);
      ch.binaryType = 'arraybuffer';
      ch.onopen = () => report({ open: label });
      ch.onclose = () => report({ close: label });
      ch.onmessage = (m) => state.inbox[label].push(m.data);
      state.channels[label] = ch;
    }
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((done) => {
      if (pc.iceGatheringState === 'complete') return done();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && done();
      setTimeout(done, 5000);
    });
    return pc.localDescription.sdp;
  }

  async function answer(sdp) {
    await state.pc.setRemoteDescription({ type: 'answer', sdp });
    return true;
  }

  function status() {
    const pc = state.pc;
    return {
      ice: pc ? pc.iceConnectionState : 'none',
      connection: pc ? pc.connectionState : 'none',
      ctl: state.channels.ctl ? state.channels.ctl.readyState : 'none',
      bytes: state.channels.bytes ? state.channels.bytes.readyState : 'none',
    };
  }

  const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');
  const pattern = (offset, size) => {
    const a = new Uint8Array(size);
    for (let i = 0; i < size; ++i) a[i] = (offset + i) * 7 & 255;
    return a;
  };
  const next = async (label, limitMs) => {
    const end = Date.now() + limitMs;
    while (state.inbox[label].length === 0) {
      if (Date.now() > end) throw new Error('nothing arrived on ' + label);
      await new Promise((r) => setTimeout(r, 5));
    }
    return state.inbox[label].shift();
  };

  // Sends one message and waits for it to come back unchanged.
  async function echo(label, size, binary) {
    const ch = state.channels[label];
    const data = pattern(0, size);
    const text = binary ? null : 'x'.repeat(size);
    try {
      ch.send(binary ? data : text);
    } catch (e) {
      return { sent: false, error: e.name };
    }
    const back = await next(label, 20000);
    const same = binary ? back instanceof ArrayBuffer && hex(back) === hex(data) : back === text;
    return { sent: true, same };
  }

  // Asks the other side for `size` bytes on "bytes" and hashes what arrives.
  async function receive(size) {
    const started = performance.now();
    state.channels.ctl.send('cmd:send ' + size);
    const parts = [];
    let got = 0;
    while (got < size) {
      const m = await next("bytes", 240000);
      parts.push(new Uint8Array(m));
      got += m.byteLength;
    }
    const ms = performance.now() - started;
    const all = new Uint8Array(got);
    let at = 0;
    for (const p of parts) { all.set(p, at); at += p.length; }
    const theirs = await next('ctl', 20000);
    return { got, ms, ours: hex(await crypto.subtle.digest('SHA-256', all)), theirs };
  }

  // Sends `size` bytes on "bytes" under flow control; the other side hashes them.
  async function send(size) {
    const ch = state.channels.bytes;
    state.channels.ctl.send('cmd:expect ' + size);
    ch.bufferedAmountLowThreshold = 1 << 20;
    const all = new Uint8Array(size);
    const chunk = 65536;
    for (let at = 0; at < size; at += chunk) {
      const piece = pattern(at, Math.min(chunk, size - at));
      all.set(piece, at);
      if (ch.bufferedAmount > 4 << 20)
        await new Promise((r) => { ch.onbufferedamountlow = () => { ch.onbufferedamountlow = null; r(); }; });
      ch.send(piece);
    }
    const theirs = await next("ctl", 240000);
    return { ours: hex(await crypto.subtle.digest('SHA-256', all)), theirs };
  }

  // Two connections of this page: `size` bytes from one to the other in
  // 64 KiB messages under the same flow control as ours; the time taken.
  async function loopback(size) {
    const a = new RTCPeerConnection();
    const b = new RTCPeerConnection();
    const gathered = (pc) => new Promise((done) => {
      if (pc.iceGatheringState === 'complete') return done();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && done();
    });
    const ch = a.createDataChannel('bytes');
    ch.binaryType = 'arraybuffer';
    await a.setLocalDescription(await a.createOffer());
    await gathered(a);
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await gathered(b);
    await a.setRemoteDescription(b.localDescription);
    let got = 0;
    let finished;
    const done = new Promise((r) => { finished = r; });
    b.ondatachannel = (e) => { e.channel.onmessage = (m) => { got += m.data.byteLength; if (got >= size) finished(); }; };
    await new Promise((r) => { ch.onopen = r; });
    ch.bufferedAmountLowThreshold = 1 << 20;
    const piece = pattern(0, 65536);
    const started = performance.now();
    for (let at = 0; at < size; at += piece.length) {
      if (ch.bufferedAmount > 1 << 20)
        await new Promise((r) => { ch.onbufferedamountlow = () => { ch.onbufferedamountlow = null; r(); }; });
      ch.send(piece);
    }
    await done;
    const ms = performance.now() - started;
    a.close();
    b.close();
    return { ms };
  }

  // Asks the other side for `count` frames of 16 KiB on "bytes", which it
  // follows with "done" on "ctl"; meanwhile pings on "ctl" every 20 ms.
  // Reports how many frames had arrived when "done" did, how many came in
  // all, and each ping's round trip in ms.
  async function frames(count) {
    const ctl = state.channels.ctl;
    const inbox = state.inbox.bytes;
    inbox.length = 0;
    const rtts = [];
    const sentAt = new Map();
    let atDone = -1;
    const echo = ctl.onmessage;
    const done = new Promise((r) => {
      ctl.onmessage = (m) => {
        if (m.data === 'done') {
          atDone = inbox.length;
          r();
        } else if (typeof m.data === 'string' && sentAt.has(m.data)) {
          rtts.push(performance.now() - sentAt.get(m.data));
          sentAt.delete(m.data);
        } else {
          echo(m);
        }
      };
    });
    const started = performance.now();
    ctl.send('cmd:frames ' + count);
    let n = 0;
    const pinger = setInterval(() => {
      const text = 'ping ' + n++;
      sentAt.set(text, performance.now());
      ctl.send(text);
    }, 20);
    const limit = new Promise((_, fail) => setTimeout(() => fail(new Error('no done')), 240000));
    try {
      await Promise.race([done, limit]);
    } finally {
      clearInterval(pinger);
    }
    const ms = performance.now() - started;
    const end = Date.now() + 20000;
    while (inbox.length < count && Date.now() < end) await new Promise((r) => setTimeout(r, 5));
    const got = inbox.length;
    const whole = inbox.every((f) => f.byteLength === 16384);
    inbox.length = 0;
    await new Promise((r) => setTimeout(r, 200));  // late pongs
    ctl.onmessage = echo;
    return { atDone, got, whole, ms, rtts };
  }

  // Asks the other side for a range of `size` bytes on "bytes" (with
  // `dropTail`, the relay loses its last datagram once); the time until
  // every byte is here.
  async function range(size, dropTail) {
    const inbox = state.inbox.bytes;
    inbox.length = 0;
    const started = performance.now();
    state.channels.ctl.send('cmd:range ' + size + (dropTail ? ' 1' : ' 0'));
    let got = 0;
    const end = Date.now() + 20000;
    while (got < size && Date.now() < end) {
      while (inbox.length > 0) got += inbox.shift().byteLength;
      if (got < size) await new Promise((r) => setTimeout(r, 1));
    }
    return { got, ms: performance.now() - started };
  }

  function close(label) {
    if (label) state.channels[label].close();
    else state.pc.close();
    return true;
  }

  return { offer, answer, status, state, echo, receive, send, loopback, frames, range, close };
})();
