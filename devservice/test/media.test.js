// The media relay with werift peers on both sides (fast; the end-to-end test runs the real
// program and a real browser): WHIP in, WHEP out, RTP forwarded, keyframe requests passed back.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  RTCPeerConnection,
  RTCRtpCodecParameters,
  MediaStreamTrack,
  RtpPacket,
  RtpHeader,
} from "werift";
import { startServer, signIn, api, testControl, sleep, waitFor } from "./helpers.js";

const CODECS = {
  video: [new RTCRtpCodecParameters({
    mimeType: "video/H264",
    clockRate: 90000,
    rtcpFeedback: [{ type: "nack" }, { type: "nack", parameter: "pli" }, { type: "ccm", parameter: "fir" }],
    parameters: "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
  })],
  audio: [new RTCRtpCodecParameters({ mimeType: "audio/opus", clockRate: 48000, channels: 2, parameters: "minptime=10;useinbandfec=1" })],
};

async function completeOffer(pc) {
  await pc.setLocalDescription(await pc.createOffer());
  while (pc.iceGatheringState !== "complete") await sleep(10);
  return pc.localDescription.sdp;
}

function postSdp(url, sdp, contentType = "application/sdp") {
  return fetch(url, { method: "POST", headers: { "Content-Type": contentType }, body: sdp });
}

// Two werift peers now and then stall in their DTLS handshake on a heavily loaded machine (the
// stand-in's peer is always the DTLS client; the program and browsers are robust servers, werift
// is not). Such an exchange is tried once more rather than failing the test on the stack's account.
async function connectWithRetry(what, attempt) {
  for (let i = 1; ; i++) {
    const peer = await attempt();
    if (peer.status !== undefined && peer.status !== 201) return peer;
    try {
      await waitFor(`${what} to connect`, () => peer.pc.connectionState === "connected", 15000);
      return peer;
    } catch (e) {
      const detail = `${e.message} (connection ${peer.pc.connectionState}, ICE ${peer.pc.iceConnectionState})`;
      await peer.pc.close().catch(() => {});
      if (peer.location) await fetch(peer.location, { method: "DELETE" }).catch(() => {});
      if (i === 2) throw new Error(detail);
    }
  }
}

// A publisher like the program: send-only H.264 and Opus, one complete offer.
function startPublisher(whipUrl) {
  return connectWithRetry("the publisher", async () => {
    const pc = new RTCPeerConnection({ codecs: CODECS, iceUseIpv6: false });
    const video = new MediaStreamTrack({ kind: "video" });
    const audio = new MediaStreamTrack({ kind: "audio" });
    const vt = pc.addTransceiver(video, { direction: "sendonly" });
    pc.addTransceiver(audio, { direction: "sendonly" });
    const plis = [];
    vt.sender.onPictureLossIndication.subscribe(() => plis.push(Date.now()));
    const res = await postSdp(whipUrl, await completeOffer(pc));
    assert.equal(res.status, 201);
    assert.equal(res.headers.get("content-type"), "application/sdp");
    const location = new URL(res.headers.get("location"), whipUrl).href;
    await pc.setRemoteDescription({ type: "answer", sdp: await res.text() });
    const seq = { video: 1000, audio: 5000 };
    const send = (kind, payload, marker = true) => {
      const track = kind === "video" ? video : audio;
      seq[kind] = (seq[kind] + 1) & 0xffff;
      track.writeRtp(new RtpPacket(new RtpHeader({ payloadType: 96, sequenceNumber: seq[kind], timestamp: seq[kind] * 3000, marker, ssrc: 1 }), payload));
    };
    return { pc, location, plis, send };
  });
}

function startViewer(whepUrl) {
  return connectWithRetry("the viewer", async () => {
    const pc = new RTCPeerConnection({ codecs: CODECS, iceUseIpv6: false });
    pc.addTransceiver("video", { direction: "recvonly" });
    pc.addTransceiver("audio", { direction: "recvonly" });
    const got = { video: [], audio: [] };
    const tracks = {};
    pc.onTrack.subscribe((track) => {
      tracks[track.kind] = track;
      track.onReceiveRtp.subscribe((rtp) => got[track.kind].push(rtp));
    });
    const res = await postSdp(whepUrl, await completeOffer(pc));
    if (res.status !== 201) return { status: res.status, text: await res.text(), pc };
    await pc.setRemoteDescription({ type: "answer", sdp: await res.text() });
    const pli = () => {
      const t = pc.getTransceivers().find((x) => x.kind === "video");
      return t.receiver.sendRtcpPLI(tracks.video.ssrc);
    };
    return { status: 201, pc, got, tracks, pli, location: new URL(res.headers.get("location"), whepUrl).href };
  });
}

describe("media relay", () => {
  let server;
  let input;
  const peers = [];
  before(async () => {
    server = await startServer();
    const { session } = await signIn(server, "streamer@example.com");
    input = (await api(server, "/functions/v1/api/streams/start", { token: session.access_token, method: "POST", body: { name: "Relay test" } })).json;
  });
  after(async () => {
    for (const pc of peers) await pc.close().catch(() => {});
    await server?.stop();
  });

  test("WHIP in, WHEP out: media reaches viewers, keyframe requests reach the publisher, DELETE ends it", async () => {
    const statusUrl = `${server.url}/watch/${input.uid}/status`;
    assert.deepEqual(await (await fetch(statusUrl)).json(), { live: false, name: "Relay test", viewers: 0 });
    const early = await startViewer(input.whep_url);
    peers.push(early.pc);
    assert.equal(early.status, 409, "nothing to watch before a publisher comes");

    const pub = await startPublisher(input.whip_url);
    peers.push(pub.pc);
    assert.match(pub.location, new RegExp(`^${server.url}/whip/`));
    assert.equal((await (await fetch(statusUrl)).json()).live, true);

    const viewer = await startViewer(input.whep_url);
    peers.push(viewer.pc);
    assert.equal(viewer.status, 201);
    // Joining asks the publisher for a keyframe.
    await waitFor("a keyframe request on join", () => pub.plis.length >= 1);

    const idr = Buffer.from([0x65, 0x88, 0x84, 0x00, 0x33, 0xff]);
    const opus = Buffer.from([0xfc, 0xff, 0xfe]);
    const sender = setInterval(() => { pub.send("video", idr); pub.send("audio", opus); }, 20);
    try {
      await waitFor("video and audio at the viewer", () => viewer.got.video.length >= 5 && viewer.got.audio.length >= 5);
    } finally {
      clearInterval(sender);
    }
    assert.deepEqual(viewer.got.video[0].payload, idr);
    assert.deepEqual(viewer.got.audio[0].payload, opus);
    assert.equal(viewer.got.video[0].header.ssrc, viewer.tracks.video.ssrc);

    // A viewer's picture-loss request becomes the publisher's.
    await sleep(300);
    const before = pub.plis.length;
    await viewer.pli();
    await waitFor("the forwarded picture-loss request", () => pub.plis.length > before);

    const listed = (await testControl(server, "/live-inputs")).find((i) => i.uid === input.uid);
    assert.deepEqual([listed.live, listed.viewers], [true, 1]);

    // The publisher's DELETE ends the input: no longer live, viewers let go, new ones refused.
    assert.equal((await fetch(pub.location, { method: "DELETE" })).status, 200);
    assert.equal((await (await fetch(statusUrl)).json()).live, false);
    const after = (await testControl(server, "/live-inputs")).find((i) => i.uid === input.uid);
    assert.deepEqual([after.live, after.viewers], [false, 0]);
    assert.equal((await fetch(pub.location, { method: "DELETE" })).status, 404);
    const late = await startViewer(input.whep_url);
    peers.push(late.pc);
    assert.equal(late.status, 409);
    assert.match(server.lines.join("\n"), /live input [0-9a-f]{32} is no longer live \(the publisher ended it\)/);
    assert.ok(!server.lines.join("\n").includes(input.whip_url.split("/whip/")[1]), "the publishing key is never printed");
  });

  test("bad ingest and playback requests get clear answers", async () => {
    const key = input.whip_url.split("/whip/")[1];
    const cases = [
      ["not SDP", () => postSdp(input.whip_url, "hello"), 400, /not an SDP offer/],
      ["wrong content type", () => postSdp(input.whip_url, "v=0\r\n", "text/plain"), 415, /application\/sdp/],
      ["SDP without media", () => postSdp(input.whip_url, "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"), 400, /not an SDP offer/],
      ["broken SDP", () => postSdp(input.whip_url, "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n"), 400, /could not be used|not an SDP/],
      ["oversized offer", () => postSdp(input.whip_url, "v=0\r\nm=video " + "x".repeat(70 * 1024)), 413, /too large/],
      ["unknown publishing key", () => postSdp(`${server.url}/whip/${"A".repeat(43)}`, "v=0\r\n"), 404, /Unknown live input/],
      ["unknown stream", () => postSdp(`${server.url}/whep/${"0".repeat(32)}`, "v=0\r\n"), 404, /Unknown stream/],
      ["GET on WHIP", () => fetch(input.whip_url), 405, /POST/],
      ["trickle ICE", () => fetch(`${server.url}/whip/${key}/anything`, { method: "PATCH", body: "a=candidate" }), 405, /Trickle/],
      ["DELETE of an unknown session", () => fetch(`${server.url}/whip/${key}/anything`, { method: "DELETE" }), 404, /Unknown session/],
      ["status of an unknown stream", () => fetch(`${server.url}/watch/${"0".repeat(32)}/status`), 404, /no stream/],
      ["malformed viewer address", () => fetch(`${server.url}/watch/../etc/passwd`), 404, /Not found|no stream/],
      ["unknown asset", () => fetch(`${server.url}/watch-assets/secret.txt`), 404, /Not found/],
    ];
    for (const [name, call, status, re] of cases) {
      const r = await call();
      assert.equal(r.status, status, name);
      assert.match(await r.text(), re, name);
    }
    // Still serving.
    assert.equal((await fetch(`${server.url}/watch/${input.uid}/status`)).status, 200);
  });

  test("the viewer page is plain HTML with separate script and style under a strict policy", async () => {
    const page = await fetch(`${server.url}/watch/${input.uid}`);
    assert.equal(page.status, 200);
    assert.match(page.headers.get("content-type"), /^text\/html/);
    const csp = page.headers.get("content-security-policy");
    assert.match(csp, /script-src 'self'/);
    assert.ok(!/unsafe-inline|unsafe-eval/.test(csp));
    const html = await page.text();
    assert.match(html, /<script src="\/watch-assets\/watch\.js" defer><\/script>/);
    assert.ok(!/<script>|<script [^>]*>[^<]+<\/script>|<style|style="/.test(html), "no inline script or style");
    for (const [asset, type] of [["watch.js", /javascript/], ["watch.css", /css/]]) {
      const r = await fetch(`${server.url}/watch-assets/${asset}`);
      assert.equal(r.status, 200);
      assert.match(r.headers.get("content-type"), type);
    }
  });
});
