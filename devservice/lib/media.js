// The media relay: a publisher sends H.264 and Opus to a live input's WHIP address; viewers play
// them from its WHEP address. Both sides are werift peer connections (a WebRTC stack independent
// of the program's); RTP is forwarded from the publisher's tracks to each connected viewer's, and
// viewers' picture-loss requests go back to the publisher as keyframe requests.
import crypto from "node:crypto";
import {
  RTCPeerConnection,
  RTCRtpCodecParameters,
  MediaStreamTrack,
  RtcpPayloadSpecificFeedback,
  useSdesMid,
} from "werift";
import { HttpError, readBody, sendEmpty, SDP_BODY_LIMIT } from "./http.js";

const H264_FMTP = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
const VIDEO_FEEDBACK = [{ type: "nack" }, { type: "nack", parameter: "pli" }, { type: "ccm", parameter: "fir" }];
const OPUS_FMTP = "minptime=10;useinbandfec=1";
const MAX_VIEWERS_PER_INPUT = 20;
const KEYFRAME_REQUEST_GAP_MS = 250;
const GATHERING_LIMIT_MS = 5000;
const FIR_COUNT = 4; // the feedback message type of a full intra request (RFC 5104)
// A peer that has not connected this long after its answer is given up.
const CONNECT_LIMIT_MS = 30000;

function codecs() {
  return {
    video: [new RTCRtpCodecParameters({ mimeType: "video/H264", clockRate: 90000, rtcpFeedback: VIDEO_FEEDBACK, parameters: H264_FMTP })],
    audio: [new RTCRtpCodecParameters({ mimeType: "audio/opus", clockRate: 48000, channels: 2, parameters: OPUS_FMTP })],
  };
}

function newPeerConnection() {
  return new RTCPeerConnection({
    iceServers: [],
    iceUseIpv6: false,
    bundlePolicy: "max-bundle",
    codecs: codecs(),
    headerExtensions: { video: [useSdesMid()], audio: [useSdesMid()] },
  });
}

// Cheap sanity check before a body reaches the WebRTC stack: an SDP offer starts with "v=0" and
// has at least one media section.
function readOffer(text) {
  const sdp = text.replace(/^\uFEFF/, "");
  if (!/^v=0\r?\n/.test(sdp) || !/\r?\nm=(audio|video) /.test(sdp)) {
    throw new HttpError(400, "Body is not an SDP offer (expected \"v=0\" and media sections)");
  }
  return sdp;
}

async function answerOf(pc, offerSdp) {
  try {
    await pc.setRemoteDescription({ type: "offer", sdp: offerSdp });
    await pc.setLocalDescription(await pc.createAnswer());
  } catch (e) {
    throw new HttpError(400, `The offer could not be used: ${e && e.message ? e.message : e}`);
  }
  // Answers carry every candidate (no trickle); gathering host candidates is quick.
  const deadline = Date.now() + GATHERING_LIMIT_MS;
  while (pc.iceGatheringState !== "complete" && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
  return pc.localDescription.sdp;
}

function requireSdpContentType(req) {
  const type = String(req.headers["content-type"] || "").split(";")[0].trim().toLowerCase();
  if (type !== "application/sdp") throw new HttpError(415, "Content-Type must be application/sdp");
}

export function makeMedia({ liveInputs, log }) {
  // Asks the publisher of `input` for a keyframe, at most once per short gap (a request inside
  // the gap is kept for its end, so a viewer that joins just after another still gets one).
  function requestKeyframe(input) {
    const pub = input.publisher;
    if (!pub || !pub.video) return;
    const now = Date.now();
    const wait = pub.lastKeyframeRequest + KEYFRAME_REQUEST_GAP_MS - now;
    if (wait > 0) {
      if (!pub.keyframeTimer) {
        pub.keyframeTimer = setTimeout(() => {
          pub.keyframeTimer = null;
          requestKeyframe(input);
        }, wait);
      }
      return;
    }
    pub.lastKeyframeRequest = now;
    pub.video.transceiver.receiver.sendRtcpPLI(pub.video.ssrc).catch(() => {});
  }

  function endPublisher(input, why) {
    const pub = input.publisher;
    if (!pub) return;
    input.publisher = null;
    input.endedAt = new Date().toISOString();
    clearTimeout(pub.keyframeTimer);
    clearTimeout(pub.connectTimer);
    pub.pc.close().catch(() => {});
    for (const viewer of [...input.viewers]) endViewer(input, viewer);
    log("media", `live input ${input.uid} is no longer live (${why})`);
  }

  function endViewer(input, viewer) {
    if (!input.viewers.delete(viewer)) return;
    clearTimeout(viewer.connectTimer);
    viewer.pc.close().catch(() => {});
  }

  function forward(input, kind, rtp) {
    if (input.viewers.size === 0) return;
    // Header extensions were numbered for the publisher's session; each viewer's sender adds its own.
    const packet = rtp.clone();
    packet.header.extensions = [];
    for (const viewer of input.viewers) {
      if (viewer.connected) viewer.tracks[kind].writeRtp(packet);
    }
  }

  async function publish(req, res, input) {
    requireSdpContentType(req);
    const offer = readOffer((await readBody(req, SDP_BODY_LIMIT)).toString("utf8"));
    if (input.publisher) endPublisher(input, "a new publisher took over");
    const pc = newPeerConnection();
    const pub = { pc, resourceId: crypto.randomBytes(16).toString("base64url"), video: null, lastKeyframeRequest: 0, keyframeTimer: null, connectTimer: null };
    pc.onTransceiverAdded.subscribe((transceiver) => {
      transceiver.onTrack.subscribe((track) => {
        const kind = transceiver.kind;
        if (kind === "video") pub.video = { transceiver, ssrc: track.ssrc };
        track.onReceiveRtp.subscribe((rtp) => {
          if (input.publisher === pub) forward(input, kind, rtp);
        });
      });
    });
    pc.connectionStateChange.subscribe((state) => {
      if (input.publisher !== pub) return;
      if (state === "connected") {
        clearTimeout(pub.connectTimer);
        log("media", `${input.ownerEmail} is publishing to live input ${input.uid}`);
        requestKeyframe(input);
      }
      if (state === "failed" || state === "closed") endPublisher(input, `connection ${state}`);
    });
    let answer;
    try {
      answer = await answerOf(pc, offer);
    } catch (e) {
      pc.close().catch(() => {});
      throw e;
    }
    // Another offer may have been answered meanwhile: the newest publisher wins.
    if (input.publisher) endPublisher(input, "a new publisher took over");
    input.publisher = pub;
    input.endedAt = null;
    pub.connectTimer = setTimeout(() => {
      if (input.publisher === pub && pc.connectionState !== "connected") endPublisher(input, "the publisher did not connect");
    }, CONNECT_LIMIT_MS);
    res.writeHead(201, {
      "Content-Type": "application/sdp",
      Location: `/whip/${input.key}/${pub.resourceId}`,
      "Content-Length": Buffer.byteLength(answer),
    });
    res.end(answer);
  }

  async function view(req, res, input) {
    requireSdpContentType(req);
    const offer = readOffer((await readBody(req, SDP_BODY_LIMIT)).toString("utf8"));
    if (!input.publisher) throw new HttpError(409, "This stream is not live");
    if (input.viewers.size >= MAX_VIEWERS_PER_INPUT) throw new HttpError(503, "Too many viewers");
    const pc = newPeerConnection();
    const viewer = {
      id: crypto.randomBytes(16).toString("base64url"),
      pc,
      connected: false,
      connectTimer: null,
      tracks: { video: new MediaStreamTrack({ kind: "video" }), audio: new MediaStreamTrack({ kind: "audio" }) },
    };
    const video = pc.addTransceiver(viewer.tracks.video, { direction: "sendonly" });
    pc.addTransceiver(viewer.tracks.audio, { direction: "sendonly" });
    video.sender.onPictureLossIndication.subscribe(() => requestKeyframe(input));
    video.sender.onRtcp.subscribe((packet) => {
      if (packet.type === RtcpPayloadSpecificFeedback.type && packet.feedback && packet.feedback.count === FIR_COUNT) requestKeyframe(input);
    });
    pc.connectionStateChange.subscribe((state) => {
      if (state === "connected" && !viewer.connected) {
        viewer.connected = true;
        clearTimeout(viewer.connectTimer);
        // A new viewer can only start decoding at a keyframe.
        requestKeyframe(input);
        log("media", `a viewer is watching live input ${input.uid} (${input.viewers.size} watching)`);
      }
      if (state === "failed" || state === "closed") endViewer(input, viewer);
    });
    let answer;
    try {
      answer = await answerOf(pc, offer);
    } catch (e) {
      pc.close().catch(() => {});
      throw e;
    }
    if (!input.publisher) {
      pc.close().catch(() => {});
      throw new HttpError(409, "This stream is not live");
    }
    input.viewers.add(viewer);
    viewer.connectTimer = setTimeout(() => {
      if (!viewer.connected) endViewer(input, viewer);
    }, CONNECT_LIMIT_MS);
    res.writeHead(201, {
      "Content-Type": "application/sdp",
      Location: `/whep/${input.uid}/${viewer.id}`,
      "Content-Length": Buffer.byteLength(answer),
    });
    res.end(answer);
  }

  // Routes /whip/… and /whep/…; returns false for other paths.
  async function handle(req, res, url) {
    const parts = url.pathname.split("/").slice(1); // ["whip"|"whep", id, resource?]
    if (parts[0] !== "whip" && parts[0] !== "whep") return false;
    if (parts.length < 2 || parts.length > 3 || parts[1] === "" || parts[2] === "") throw new HttpError(404, "Not found");
    const isWhip = parts[0] === "whip";
    const input = isWhip ? liveInputs.byKey(parts[1]) : liveInputs.byUid(parts[1]);
    if (!input) throw new HttpError(404, isWhip ? "Unknown live input" : "Unknown stream");

    if (parts.length === 2) {
      if (req.method !== "POST") throw new HttpError(405, "Use POST with an SDP offer", { Allow: "POST" });
      await (isWhip ? publish(req, res, input) : view(req, res, input));
      return true;
    }
    // The session resource: DELETE ends it; trickle ICE (PATCH) is not offered.
    const resource = parts[2];
    if (req.method === "PATCH") throw new HttpError(405, "Trickle ICE is not supported: send complete offers", { Allow: "DELETE" });
    if (req.method !== "DELETE") throw new HttpError(405, "Use DELETE", { Allow: "DELETE" });
    if (isWhip) {
      if (!input.publisher || input.publisher.resourceId !== resource) throw new HttpError(404, "Unknown session");
      endPublisher(input, "the publisher ended it");
    } else {
      const viewer = [...input.viewers].find((v) => v.id === resource);
      if (!viewer) throw new HttpError(404, "Unknown session");
      endViewer(input, viewer);
    }
    sendEmpty(res, 200);
    return true;
  }

  function close() {
    for (const input of liveInputs.all()) endPublisher(input, "the stand-in stopped");
  }

  return { handle, close };
}
