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

  return { offer, answer, status, state };
})();
