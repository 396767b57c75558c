// Our WebRTC layer: one send-only peer connection with an H.264 video track and an Opus audio
// track, to which the program writes finished RTP packets itself.
//
// Built on GStreamer's webrtcbin; nothing of GStreamer shows through this header, so the rest of
// the program depends only on these few shapes.
//
// Typical use by a publisher:
//
//   auto pc = PeerConnection::create(config::stun_server);            // Result<shared_ptr<...>>
//   pc->on_state_change([](PeerConnectionState s) { ...state_name(s)... });
//   auto video = pc->add_track(MediaKind::Video);                     // video first: m-line 0
//   auto audio = pc->add_track(MediaKind::Audio);
//   auto offer = pc->create_offer();                                  // SDP text
//   pc->set_local_description(*offer);
//   ... POST the offer, receive the answer ...
//   pc->set_remote_description(answer);
//   // worker threads:
//   (*video)->write(rtp_bytes, unit.timestamp_ns);
//   // RTCP reader task:
//   while (auto fb = (*video)->read_rtcp()) { for (auto& f : *fb) request_keyframe(); }
//   pc->close();
//
// Threads: every method may be called from any thread, also at the same time; close() waits for
// operations already running and makes later ones fail with "peer connection closed". Callbacks
// (state changes, RTCP feedback) run on one event thread owned by the connection, one at a time
// and in order; they may call any method of the connection, close() included, but must not block
// for long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "webrtc_pub/rtc/ice_server.h"
#include "webrtc_pub/rtc/sdp_candidates.h"

namespace orvel::rtc {

// The aggregate state of the connection (ICE and DTLS together).
enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view state_name(PeerConnectionState state);

enum class MediaKind { Video, Audio };

// The identifiers every offer signals (a=msid:<stream> <track>).
inline constexpr std::string_view kStreamId = "orvel";
inline constexpr std::string_view kVideoTrackId = "orvel-video";
inline constexpr std::string_view kAudioTrackId = "orvel-audio";

// A receiver's request for a new keyframe: one per picture-loss indication or full-intra request
// packet addressed to the video track's SSRC. Other RTCP never shows up here: reports, REMB and
// transport-wide feedback are consumed by the stack, and NACKs are answered by the connection
// itself, which resends the requested video packets from a short history of sent ones.
enum class FeedbackKind { PictureLoss, FullIntraRequest };
struct RtcpFeedback {
    FeedbackKind kind;
    uint32_t sender_ssrc;  // the receiver's SSRC, as it put it into the packet
    uint32_t media_ssrc;   // the video track's SSRC
};

class Track {
public:
    virtual ~Track() = default;

    virtual MediaKind kind() const = 0;
    // kVideoTrackId or kAudioTrackId.
    virtual std::string_view id() const = 0;
    // Random, fixed at creation; the SSRC the offer signals and every written packet carries.
    virtual uint32_t ssrc() const = 0;
    // The payload type the answer selected for this track's codec; empty before
    // set_remote_description succeeded.
    virtual std::optional<uint8_t> payload_type() const = 0;

    // Sends one finished RTP packet (RTP header of 12 bytes or more, version 2). The packet's
    // payload type and SSRC are replaced by the negotiated payload type and ssrc(); the marker bit,
    // sequence number, timestamp and payload are kept. `capture_timestamp_ns` is the capture
    // instant of the media in the packet on the now_ns() clock: both tracks stamp their buffers
    // from it, so the RTCP sender reports of the two map to one wall clock.
    //
    // Thread-safe. The packet is copied into one buffer and queued for the network. What the
    // receiver could only get late is dropped, with success: everything written while the connection
    // is not connected, media captured before it last became connected, and video until the start
    // of a keyframe after it became connected (so a receiver always starts, and starts again after
    // an interruption, from a picture it can decode). The queue holds a few frames; a write that
    // finds it full waits for room while the connection lasts, so a network slower than the media
    // holds the writer. Fails (with nothing sent) on a malformed packet, before the answer has been
    // applied, after close() and once the connection failed.
    virtual Status write(std::span<const uint8_t> packet, uint64_t capture_timestamp_ns) = 0;

    // Packets write() dropped so far because the receiver could only have got them late.
    virtual uint64_t dropped() const = 0;

    // Keyframe requests from the receiver (video track only; an audio track never has any).
    //
    // Blocks until at least one request has arrived and returns all requests queued so far, in
    // arrival order (each request appears exactly once). Fails once the connection is closed
    // (also when a reader is already waiting); the error text then is "peer connection closed".
    // Meant for exactly one reader task. Requests are queued from the moment the track exists,
    // up to 4096 unread ones (older ones are dropped beyond that).
    virtual Result<std::vector<RtcpFeedback>> read_rtcp() = 0;
    // As read_rtcp(), but gives up after `timeout`, returning an empty list.
    virtual Result<std::vector<RtcpFeedback>> read_rtcp_for(std::chrono::milliseconds timeout) = 0;

    // Alternatively (or in addition) a callback per request, on the connection's event thread.
    // Every request reaches both the callback and the read_rtcp() queue.
    virtual void on_rtcp_feedback(std::function<void(const RtcpFeedback&)> callback) = 0;
};

class PeerConnection {
public:
    struct Options {
        // "stun:host:port"; empty: none.
        std::string stun_url;
        // More servers (a configured list): the first STUN URL of all is the one STUN server
        // (webrtcbin takes only one, so `stun_url` wins when set and the rest are left out, with a
        // log line); every TURN URL becomes a relay server. Checked by create().
        std::vector<IceServer> ice_servers;
        // A connected peer that sends no RTCP for this long makes the connection disconnected,
        // and failed after `failed_after` more (any RTCP before that makes it connected again).
        // A receiver of our media reports at least every second or so (receiver reports, with its
        // other feedback in between), so 2.5 seconds of silence already mean the path is gone, as
        // browsers judge it too; 30 seconds in all before giving up.
        std::chrono::milliseconds disconnected_after{2500};
        std::chrono::milliseconds failed_after{27500};
    };

    // One peer connection with bundle policy max-bundle and `stun_url` ("stun:host:port") as its
    // only ICE server; an empty `stun_url` means no STUN server (host candidates only).
    // Errors carry the stack's own text, "invalid STUN server URL: <url>", or for a TURN entry
    // "invalid TURN server (entry N): <reason>" (never its credentials).
    static Result<std::shared_ptr<PeerConnection>> create(std::string_view stun_url);
    static Result<std::shared_ptr<PeerConnection>> create(const Options& options);

    virtual ~PeerConnection() = default;  // closes the connection if close() was not called

    // Called on the event thread for every change of the aggregate state, starting with the first
    // change after New. close() reports Closed once (unless the connection was already there).
    // Failed is final (only Closed follows); it also comes when the peer falls silent (Options)
    // or when the media pipeline stops with an error (writes then fail with its text).
    virtual void on_state_change(std::function<void(PeerConnectionState)> callback) = 0;
    virtual PeerConnectionState state() const = 0;

    // Adds a send-only transceiver with its track: video (H.264, packetization-mode=1,
    // profile-level-id=42e01f, level-asymmetry-allowed=1, with feedback nack, nack pli, ccm fir and
    // goog-remb; the publisher names its stream's level in the offer with with_h264_level) or audio (Opus 48000/2,
    // minptime=10;useinbandfec=1). Neither offers transport-wide congestion control feedback, as the packets carry no
    // transport-wide sequence number (sdp_offer.h). One track of each kind; media sections follow the order of the
    // calls. Only before create_offer().
    virtual Result<std::shared_ptr<Track>> add_track(MediaKind kind) = 0;

    // The offer's SDP text: both tracks' media sections, each with its SSRC and msid lines. It may
    // be passed to set_local_description() as it is or edited.
    //
    // Returned at once, without waiting for candidate gathering, so it carries no candidate of
    // ours. Gathering starts with set_local_description(); each candidate is reported through
    // on_local_candidate(), and the caller decides which of them the posted offer carries
    // (sdp_candidates.h). Even an offer without any connects: the answer carries the answerer's
    // candidates, this side checks them as the controlling agent, and the answerer learns our
    // address from those checks (a peer-reflexive candidate). Tested against an independent stack.
    virtual Result<std::string> create_offer() = 0;

    // Every candidate gathered from now on, and the end of gathering, on the event thread in the
    // order found. Set it before set_local_description() to see them all.
    virtual void on_local_candidate(std::function<void(const LocalCandidate&)> callback) = 0;

    virtual Status set_local_description(std::string_view offer_sdp) = 0;

    // Adds relay servers after gathering began (the WHIP answer announces them): each TURN URL is
    // allocated on at once and its relay candidates are reported like the others. STUN URLs are
    // left out with a log line: webrtcbin looks for server-reflexive candidates only when
    // gathering starts. Errors as for create(); the servers before the bad one stay added.
    virtual Status add_ice_servers(const std::vector<IceServer>& servers) = 0;

    // Applies the answer and binds each track to the payload type the answer selected for it.
    // Fails when the answer selects no H.264 (packetization-mode=1) or no Opus format for a track.
    virtual Status set_remote_description(std::string_view answer_sdp) = 0;

    // The local description as it now stands (candidates gathered since set_local_description
    // included); empty before set_local_description.
    virtual std::string local_description() const = 0;

    // What the path carries as the receiver's feedback shows it (send_rate.h): bits per second for
    // everything sent (0: no estimate), and how long our packets wait in its buffers. Any thread.
    struct SendEstimate {
        double rate_bps = 0;
        double queue_ms = 0;
    };
    virtual SendEstimate send_estimate() const { return {}; }

    // Ends the connection: media stops, read_rtcp() fails for every reader, callbacks end after the
    // Closed change, GStreamer threads of this connection are joined. Idempotent; never fails in
    // practice (the result is kept for the stack's errors while tearing down).
    virtual Status close() = 0;
};

}  // namespace orvel::rtc
