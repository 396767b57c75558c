// The viewer page: plays a live input through WHEP (one POST of a complete offer, the answer in
// reply), with sound, and says plainly when the stream is not live. It keeps watching the
// stream's status and starts or stops playing by itself.
"use strict";

(function () {
  const POLL_MS = 2000;
  const GATHERING_LIMIT_MS = 3000;
  const uid = location.pathname.split("/").filter(Boolean).pop() || "";

  const el = {
    body: document.body,
    title: document.getElementById("title"),
    badge: document.getElementById("badge"),
    video: document.getElementById("video"),
    messageText: document.getElementById("message-text"),
    messageHint: document.getElementById("message-hint"),
    sound: document.getElementById("sound"),
    details: document.getElementById("details"),
  };

  let pc = null;
  let resourceUrl = null;
  let state = "connecting";
  let connecting = false;

  function show(next, text, hint) {
    state = next;
    el.body.dataset.state = next;
    el.badge.textContent = { live: "Live", connecting: "Connecting", "not-live": "Not live", unknown: "No stream" }[next] || next;
    el.messageText.textContent = text || "";
    el.messageHint.textContent = hint || "";
    if (next !== "live") {
      el.sound.hidden = true;
      el.details.textContent = "";
    }
  }

  function showNotLive() {
    show("not-live", "This stream is not live right now.", "It starts playing here by itself when it goes live.");
  }

  async function status() {
    const res = await fetch(`/watch/${uid}/status`, { cache: "no-store" });
    if (res.status === 404) return null;
    if (!res.ok) throw new Error(`status ${res.status}`);
    return res.json();
  }

  function teardown() {
    if (pc) {
      pc.ontrack = null;
      pc.onconnectionstatechange = null;
      pc.close();
      pc = null;
    }
    if (resourceUrl) {
      fetch(resourceUrl, { method: "DELETE", keepalive: true }).catch(() => {});
      resourceUrl = null;
    }
    el.video.srcObject = null;
  }

  function gatheringComplete(peer) {
    if (peer.iceGatheringState === "complete") return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        if (peer.iceGatheringState === "complete") {
          peer.removeEventListener("icegatheringstatechange", done);
          resolve();
        }
      };
      peer.addEventListener("icegatheringstatechange", done);
      setTimeout(resolve, GATHERING_LIMIT_MS);
    });
  }

  // Plays with sound when the browser lets it; otherwise muted, with a button to turn sound on.
  async function play() {
    el.video.muted = false;
    try {
      await el.video.play();
      el.sound.hidden = true;
    } catch (e) {
      if (e && e.name === "NotAllowedError") {
        el.video.muted = true;
        el.sound.hidden = false;
        await el.video.play().catch(() => {});
      }
    }
  }

  async function connect() {
    if (connecting || pc) return;
    connecting = true;
    show("connecting", "Connecting…");
    const peer = new RTCPeerConnection();
    pc = peer;
    try {
      peer.addTransceiver("video", { direction: "recvonly" });
      peer.addTransceiver("audio", { direction: "recvonly" });
      const stream = new MediaStream();
      peer.ontrack = (ev) => {
        stream.addTrack(ev.track);
        if (el.video.srcObject !== stream) el.video.srcObject = stream;
      };
      peer.onconnectionstatechange = () => {
        if (pc !== peer) return;
        if (peer.connectionState === "connected") {
          show("live", "");
          play();
        } else if (peer.connectionState === "failed" || peer.connectionState === "closed") {
          teardown();
          check();
        }
      };
      await peer.setLocalDescription(await peer.createOffer());
      await gatheringComplete(peer);
      const res = await fetch(`/whep/${uid}`, {
        method: "POST",
        headers: { "Content-Type": "application/sdp" },
        body: peer.localDescription.sdp,
      });
      if (pc !== peer) return;
      if (res.status === 409) {
        teardown();
        showNotLive();
        return;
      }
      if (res.status === 404) {
        teardown();
        show("unknown", "There is no stream at this address.", "Check the link you were given.");
        return;
      }
      if (res.status !== 201) throw new Error(`the stream answered ${res.status}: ${(await res.text()).slice(0, 200)}`);
      const location = res.headers.get("Location");
      if (location) resourceUrl = new URL(location, res.url).href;
      await peer.setRemoteDescription({ type: "answer", sdp: await res.text() });
    } catch (e) {
      if (pc === peer) {
        teardown();
        show("not-live", "The stream could not be played.", String(e && e.message ? e.message : e));
      }
    } finally {
      connecting = false;
    }
  }

  // Polls the stream's status: connects when it goes live, stops when it ends.
  async function check() {
    let s;
    try {
      s = await status();
    } catch {
      return; // the stand-in is away; try again at the next poll
    }
    if (s === null) {
      teardown();
      show("unknown", "There is no stream at this address.", "Check the link you were given.");
      return;
    }
    if (s.name) {
      el.title.textContent = s.name;
      document.title = `${s.name} · Orvel stream`;
    }
    if (s.live && !pc) connect();
    else if (!s.live) {
      if (pc) teardown();
      if (state !== "not-live") showNotLive();
    }
  }

  // Figures for the details line (and for tests): decoded video and received audio.
  async function stats() {
    const out = { state, width: el.video.videoWidth, height: el.video.videoHeight, framesDecoded: 0, framesPerSecond: 0, audioSamples: 0, audioLevel: 0, muted: el.video.muted };
    if (!pc) return out;
    const report = await pc.getStats();
    report.forEach((r) => {
      if (r.type !== "inbound-rtp") return;
      if (r.kind === "video") {
        out.framesDecoded = r.framesDecoded || 0;
        out.framesPerSecond = r.framesPerSecond || 0;
      } else if (r.kind === "audio") {
        out.audioSamples = r.totalSamplesReceived || 0;
        out.audioLevel = r.audioLevel || 0;
      }
    });
    return out;
  }

  async function updateDetails() {
    if (state !== "live") return;
    const s = await stats();
    const parts = [];
    if (s.width) parts.push(`${s.width} × ${s.height}`);
    if (s.framesPerSecond) parts.push(`${Math.round(s.framesPerSecond)} fps`);
    parts.push(s.audioSamples ? (s.muted ? "sound muted" : "sound on") : "no sound yet");
    el.details.textContent = parts.join(" · ");
  }

  el.sound.addEventListener("click", () => {
    el.video.muted = false;
    el.video.play().then(() => { el.sound.hidden = true; }).catch(() => {});
  });
  window.addEventListener("pagehide", teardown);

  window.orvelViewer = Object.freeze({ stats, state: () => state });

  if (!/^[0-9a-f]{32}$/.test(uid)) {
    show("unknown", "There is no stream at this address.", "Check the link you were given.");
    return;
  }
  check();
  setInterval(check, POLL_MS);
  setInterval(updateDetails, 1000);
})();
