// The peer connection on GStreamer's webrtcbin.
//
// One pipeline per connection: webrtcbin plus one appsrc per track. The program hands us finished
// RTP packets; we only stamp the negotiated payload type and our SSRC into them and push them into
// the appsrc, whose caps tell webrtcbin what the track offers.
//
// Candidates and the offer. webrtcbin gathers candidates only once a local description is set, so
// the text that create-offer returns has none; each candidate found is reported to the caller
// (on_local_candidate), who puts the early ones into the offer it posts and trickles later ones.
// Even without any the exchange connects: ICE lets the answerer learn our address from our own
// connectivity checks (a peer-reflexive candidate), and webrtcbin, as the controlling side, checks
// the candidates of the answer as soon as it is set (see tests/webrtc_pub/rtc for the connection
// test against an independent stack that proves it). TURN servers may be added after gathering
// began: libnice then allocates on them at once and reports the relay candidates like the others.
//
// This file is the glue to GStreamer: the pipeline, the tracks' appsrc queues and pacing, the
// descriptions, the RTP session's signals and the connection's states. What needs no GStreamer
// lives beside it: what the offer says and its edits (sdp_offer.h), which packets may go and how
// fast (send_control.h), the packets kept for resends (retransmit_history.h), reading RTCP
// (rtcp.h), the STUN address (stun_url.h); callbacks run on a core TaskRunner.
#include "webrtc_pub/rtc/peer_connection.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/task_runner.h"
#include "webrtc_pub/rtc/retransmit_history.h"
#include "webrtc_pub/rtc/rtcp.h"
#include "webrtc_pub/rtc/sdp_offer.h"
#include "webrtc_pub/rtc/send_control.h"
#include "webrtc_pub/rtc/stun_url.h"

namespace orvel::rtc {

std::string_view state_name(PeerConnectionState state) {
    switch (state) {
        case PeerConnectionState::New: return "new";
        case PeerConnectionState::Connecting: return "connecting";
        case PeerConnectionState::Connected: return "connected";
        case PeerConnectionState::Disconnected: return "disconnected";
        case PeerConnectionState::Failed: return "failed";
        case PeerConnectionState::Closed: return "closed";
    }
    return "unknown";
}

namespace {

constexpr std::string_view kTarget = log::target::rtc;

// The payload types we offer. The answer normally echoes them (RFC 3264 keeps the offerer's
// numbers); whatever it selects is what the tracks then write.
constexpr int kVideoOfferPt = 125;
constexpr int kAudioOfferPt = 111;

// Packets up to this size come from a pool of reused buffers; larger ones (never produced by our
// payloader, whose packets stay below 1200 bytes) get a buffer of their own.
constexpr guint kPoolBufferSize = 1500;
constexpr size_t kRtpFixedHeader = 12;
constexpr size_t kTwccExtensionBytes = 8;  // 0xBEDE, length 1, then id/length, two bytes, padding
// What a track queues between the writer and the network: about four frames of video at our
// highest start bitrate preset, a few packets of audio. A writer that finds its queue full waits
// for room (that is how a slow uplink shows: in the write time), but only while connected.
constexpr guint64 kVideoQueueBytes = 64u << 10;
constexpr guint64 kAudioQueueBytes = 4u << 10;
// On a slow path those 64 KiB are seconds of video: the video's queue also holds at most this long
// at the pace the path allows (but never less than a few packets), so that a writer waits, and
// the capture loop drops a picture, rather than every later picture arriving late.
constexpr double kVideoQueueSeconds = 0.25;
constexpr guint64 kMinVideoQueueBytes = 16u << 10;
// What a sudden drop of the rate leaves queued goes out within about this long: faster than the
// new rate, a short burst the path's buffer takes, instead of seconds of old pictures.
constexpr double kVideoDrainSeconds = 0.5;
// The appsrc's own limit, far above ours, only for what bypasses the wait (retransmissions); past
// it the oldest packets go.
constexpr guint64 kHardQueueFactor = 4;
// How often a waiting writer looks again whether the connection is still there.
constexpr auto kRoomRecheck = std::chrono::milliseconds(20);
constexpr size_t kMaxQueuedFeedback = 4096;
// How often at least our sender reports go out. The receiver's reports quote the last one, and
// the round trip that gives is how long the path queued our packets when it left: at the RTP
// session's default of 5 s the send rate would learn of a queue seconds after it built up.
constexpr guint64 kSenderReportIntervalNs = 250'000'000;
// The SRTP encoder refuses to protect a packet whose index lies further back than its replay
// window, and fails the whole stream when asked to. Its window is made wider than the history, and
// only packets inside the history's span of sequence numbers are ever resent.
constexpr guint kSrtpReplayWindow = 2048;
static_assert(kSrtpReplayWindow > RetransmitHistory::kPackets);
// The history keeps what the buffer pool holds.
static_assert(RetransmitHistory::kMaxPacketBytes == kPoolBufferSize);

Status gst_ready() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        GError* err = nullptr;
        if (!gst_init_check(nullptr, nullptr, &err)) {
            failure = err ? err->message : "gst_init failed";
            if (err) g_error_free(err);
        }
    });
    if (!failure.empty()) return Error(failure).context("gstreamer init");
    return {};
}

Error gerror_to_error(const GError* err, std::string_view fallback) {
    if (err && err->message && *err->message) return Error(err->message);
    return Error(std::string(fallback));
}

uint32_t random_ssrc(uint32_t avoid) {
    static std::mutex mu;
    static std::mt19937 rng{std::random_device{}()};
    std::lock_guard lock(mu);
    for (;;) {
        uint32_t v = rng();
        if (v != 0 && v != avoid) return v;
    }
}

PeerConnectionState map_state(GstWebRTCPeerConnectionState s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
    }
    return PeerConnectionState::New;
}

class TrackImpl final : public Track {
public:
    TrackImpl(MediaKind kind, uint32_t ssrc, GstElement* pipeline, GstAppSrc* appsrc,
              std::shared_ptr<TaskRunner> events, std::shared_ptr<const SendGate> gate,
              std::shared_ptr<SendControl> control)
        : kind_(kind),
          ssrc_(ssrc),
          pipeline_(pipeline),
          appsrc_(appsrc),
          events_(std::move(events)),
          gate_(std::move(gate), kind == MediaKind::Video),
          control_(std::move(control)),
          queue_limit_(kind == MediaKind::Video ? kVideoQueueBytes : kAudioQueueBytes) {
        if (kind_ == MediaKind::Video) history_ = std::make_unique<RetransmitHistory>();
        gst_object_ref(pipeline_);
        gst_object_ref(appsrc_);
        // Every buffer that leaves the queue makes room for a waiting writer.
        if (GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(appsrc_), "src")) {
            probe_ = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &TrackImpl::on_buffer_leaves, this, nullptr);
            gst_object_unref(pad);
        }
        pool_ = gst_buffer_pool_new();
        GstStructure* config = gst_buffer_pool_get_config(pool_);
        gst_buffer_pool_config_set_params(config, nullptr, kPoolBufferSize, 16, 0);
        if (!gst_buffer_pool_set_config(pool_, config) || !gst_buffer_pool_set_active(pool_, TRUE)) {
            gst_object_unref(pool_);
            pool_ = nullptr;  // plain buffers then; slower, never wrong
        }
    }

    ~TrackImpl() override {
        mark_closed();
        if (GstPad* pad = probe_ ? gst_element_get_static_pad(GST_ELEMENT(appsrc_), "src") : nullptr) {
            gst_pad_remove_probe(pad, probe_);
            gst_object_unref(pad);
        }
        if (pool_) {
            gst_buffer_pool_set_active(pool_, FALSE);
            gst_object_unref(pool_);
        }
        gst_object_unref(appsrc_);
        gst_object_unref(pipeline_);
    }

    MediaKind kind() const override { return kind_; }
    std::string_view id() const override { return kind_ == MediaKind::Video ? kVideoTrackId : kAudioTrackId; }
    uint32_t ssrc() const override { return ssrc_; }
    std::optional<uint8_t> payload_type() const override {
        int pt = pt_.load(std::memory_order_acquire);
        if (pt < 0) return std::nullopt;
        return static_cast<uint8_t>(pt);
    }

    Status write(std::span<const uint8_t> packet, uint64_t capture_timestamp_ns) override {
        if (closed_.load(std::memory_order_acquire)) return Error("peer connection closed");
        if (failed_.load(std::memory_order_acquire)) {
            std::lock_guard lock(fb_mu_);
            return Error("peer connection failed: " + failure_);
        }
        if (packet.size() < 12) return Error("RTP packet too short (" + std::to_string(packet.size()) + " bytes)");
        if ((packet[0] >> 6) != 2) return Error("not an RTP version 2 packet");
        int pt = pt_.load(std::memory_order_acquire);
        if (pt < 0) return Error("track has no negotiated payload type yet (no answer applied)");

        if (!gate_.may_send(packet, capture_timestamp_ns)) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return {};
        }
        if (Status room = wait_for_room(packet.size()); !room.ok()) return room;
        if (!gate_.connection_open()) {  // it went while we waited
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return {};
        }

        // Running time on the pipeline clock, which is the monotonic clock now_ns() reads too:
        // both tracks' sender reports then map their RTP clocks to one wall clock.
        GstClockTime base = gst_element_get_base_time(pipeline_);
        GstClockTime pts = 0;
        if (GST_CLOCK_TIME_IS_VALID(base) && capture_timestamp_ns > base) pts = capture_timestamp_ns - base;

        GstBuffer* buf = new_buffer(packet, pt, pts);
        if (!buf) return Error("cannot get a buffer for an RTP packet");
        if (history_) history_->store(packet, pt, pts);

        GstFlowReturn ret = gst_app_src_push_buffer(appsrc_, buf);  // takes the buffer
        if (ret != GST_FLOW_OK) {
            if (closed_.load(std::memory_order_acquire)) return Error("peer connection closed");
            return Error(std::string("appsrc push: ") + gst_flow_get_name(ret));
        }
        return {};
    }

    // A receiver's NACK (from a GStreamer streaming thread): resend each lost packet that is still
    // in the history, unchanged (same SSRC and sequence number), as the receiver expects without
    // a retransmission stream of its own.
    void retransmit(std::span<const uint16_t> seqs) {
        if (!history_ || closed_.load(std::memory_order_acquire)) return;
        for (uint16_t seq : seqs) {
            // On a path too slow for the media, resends would crowd out the new pictures (and
            // arrive too late to help): they only go while the queue is at most half full.
            if (gst_app_src_get_current_level_bytes(appsrc_) > room_limit() / 2) return;
            GstBuffer* buf = nullptr;
            history_->get(seq, [&](const RetransmitHistory::Packet& sent) {
                buf = new_buffer(sent.bytes, sent.payload_type, sent.pts);
            });
            if (!buf) continue;
            (void)gst_app_src_push_buffer(appsrc_, buf);  // a closing pipeline refuses it: fine
        }
    }

    Result<std::vector<RtcpFeedback>> read_rtcp() override { return read_until(std::nullopt); }

    Result<std::vector<RtcpFeedback>> read_rtcp_for(std::chrono::milliseconds timeout) override {
        return read_until(std::chrono::steady_clock::now() + timeout);
    }

    void on_rtcp_feedback(std::function<void(const RtcpFeedback&)> callback) override {
        std::lock_guard lock(fb_mu_);
        fb_callback_ = std::make_shared<std::function<void(const RtcpFeedback&)>>(std::move(callback));
    }

    // From a GStreamer streaming thread: queue the request and hand it to the callback's thread.
    void deliver(const RtcpFeedback& fb) {
        std::shared_ptr<std::function<void(const RtcpFeedback&)>> cb;
        {
            std::lock_guard lock(fb_mu_);
            if (fb_closed_) return;
            if (fb_queue_.size() >= kMaxQueuedFeedback) fb_queue_.pop_front();
            fb_queue_.push_back(fb);
            cb = fb_callback_;
        }
        fb_cv_.notify_all();
        if (cb && *cb) events_->post([cb, fb] { (*cb)(fb); });
    }

    void set_payload_type(int pt) { pt_.store(pt, std::memory_order_release); }
    // The id the answer gave the transport-wide sequence number; 0: the receiver takes none.
    void set_transport_wide_cc_id(int id) { twcc_id_.store(id, std::memory_order_release); }

    // The pipeline stopped with an error: nothing written from now on can reach the network.
    void mark_failed(const std::string& why) {
        {
            std::lock_guard lock(fb_mu_);
            if (failure_.empty()) failure_ = why;
        }
        failed_.store(true, std::memory_order_release);
        wake_writer();
        wake_pacer();
    }

    void mark_closed() {
        closed_.store(true, std::memory_order_release);
        {
            std::lock_guard lock(fb_mu_);
            fb_closed_ = true;
            fb_callback_.reset();
        }
        fb_cv_.notify_all();
        wake_writer();
        wake_pacer();
    }

    // The connection became connected (again): video waits for the start of a keyframe.
    void on_connected() { gate_.on_connected(); }
    // The connection is no longer connected: a writer waiting for room gives up.
    void wake_writer() {
        std::lock_guard lock(room_mu_);
        room_cv_.notify_all();
    }
    void wake_pacer() {
        std::lock_guard lock(pace_mu_);
        pace_cv_.notify_all();
    }

    // Packets dropped because the connection was not (yet) connected, or because they were captured
    // before it was, or because the video had not reached a keyframe since.
    uint64_t dropped() const override { return dropped_.load(std::memory_order_relaxed); }

    GstAppSrc* appsrc() const { return appsrc_; }

private:
    // Waits while the queue holds a few frames' worth, for as long as the connection lasts.
    Status wait_for_room(size_t bytes) {
        auto full = [&] { return gst_app_src_get_current_level_bytes(appsrc_) + bytes > room_limit(); };
        if (!full()) return {};
        waiting_.fetch_add(1);
        {
            std::unique_lock lock(room_mu_);
            while (full() && gate_.connection_open() && !closed_.load(std::memory_order_acquire) &&
                   !failed_.load(std::memory_order_acquire)) {
                room_cv_.wait_for(lock, kRoomRecheck);
            }
        }
        waiting_.fetch_sub(1);
        if (closed_.load(std::memory_order_acquire)) return Error("peer connection closed");
        if (failed_.load(std::memory_order_acquire)) {
            std::lock_guard lock(fb_mu_);
            return Error("peer connection failed: " + failure_);
        }
        return {};
    }

    // On the track's streaming thread, as each buffer leaves the queue for the network: the video
    // waits here for its turn at the allowed rate, and a waiting writer learns there is room.
    static GstPadProbeReturn on_buffer_leaves(GstPad*, GstPadProbeInfo* info, gpointer user_data) {
        auto* self = static_cast<TrackImpl*>(user_data);
        const size_t bytes = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
        if (self->waiting_.load() > 0) self->wake_writer();
        if (self->kind_ == MediaKind::Video) self->pace(bytes);
        const uint16_t seq = self->control_->on_sent(self->kind_, bytes, now_ns());
        if (const int id = self->twcc_id_.load(std::memory_order_acquire); id != 0) {
            GstBuffer* buf = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
            GST_PAD_PROBE_INFO_DATA(info) = buf;
            write_transport_wide_seq(buf, id, seq);
        }
        return GST_PAD_PROBE_OK;
    }

    // Into the room new_buffer left for it, if it did (the id may have come after the packet).
    static void write_transport_wide_seq(GstBuffer* buf, int id, uint16_t seq) {
        GstMapInfo map;
        if (!gst_buffer_map(buf, &map, GST_MAP_WRITE)) return;
        guint8* d = map.data;
        if (map.size >= kRtpFixedHeader + kTwccExtensionBytes && (d[0] & 0x10) && d[12] == 0xBE && d[13] == 0xDE &&
            d[16] == ((id << 4) | 1)) {
            d[17] = static_cast<guint8>(seq >> 8);
            d[18] = static_cast<guint8>(seq);
        }
        gst_buffer_unmap(buf, &map);
    }

    // How much may wait in the queue now: for video, what the path's pace sends in a short while.
    guint64 room_limit() const {
        if (kind_ != MediaKind::Video) return queue_limit_;
        const double pace_bytes = control_->pacing_rate_bps(now_ns()) / 8.0 * kVideoQueueSeconds;
        return std::clamp(static_cast<guint64>(pace_bytes), kMinVideoQueueBytes, queue_limit_);
    }

    void pace(size_t bytes) {
        for (;;) {
            const double queued_bps =
                static_cast<double>(gst_app_src_get_current_level_bytes(appsrc_)) * 8.0 / kVideoDrainSeconds;
            const double rate = std::max(control_->pacing_rate_bps(now_ns()), queued_bps);
            const uint64_t wait = pacer_.wait_ns(bytes, now_ns(), rate);
            if (wait == 0 || closed_.load(std::memory_order_acquire) || failed_.load(std::memory_order_acquire)) {
                pacer_.on_sent(bytes, now_ns(), rate);
                return;
            }
            // In short steps: the rate may rise meanwhile, and a close must not wait for us.
            std::unique_lock lock(pace_mu_);
            pace_cv_.wait_for(lock, std::chrono::nanoseconds(std::min<uint64_t>(wait, 20'000'000)));
        }
    }

    // One buffer holding the packet with our payload type and SSRC; from the pool when it fits.
    // Where the receiver takes transport-wide feedback, the packet gets room for its transport-wide
    // sequence number (a one-byte header extension, RFC 8285), written as it leaves. Our payloader's
    // packets come without extension or contributing sources: the room goes right after the fixed
    // header.
    GstBuffer* new_buffer(std::span<const uint8_t> packet, int pt, GstClockTime pts) {
        const int twcc_id = twcc_id_.load(std::memory_order_acquire);
        const bool add_ext = twcc_id != 0 && (packet[0] & 0x1f) == 0;
        const size_t size = packet.size() + (add_ext ? kTwccExtensionBytes : 0);
        GstBuffer* buf = nullptr;
        if (pool_ && size <= kPoolBufferSize && gst_buffer_pool_acquire_buffer(pool_, &buf, nullptr) == GST_FLOW_OK) {
            gst_buffer_set_size(buf, static_cast<gssize>(size));
        } else {
            buf = gst_buffer_new_allocate(nullptr, size, nullptr);
            if (!buf) return nullptr;
        }
        GstMapInfo map;
        if (!gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
            gst_buffer_unref(buf);
            return nullptr;
        }
        if (add_ext) {
            std::memcpy(map.data, packet.data(), kRtpFixedHeader);
            map.data[0] |= 0x10;
            const guint8 ext[kTwccExtensionBytes] = {0xBE, 0xDE, 0x00, 0x01, static_cast<guint8>((twcc_id << 4) | 1),
                                                     0,    0,    0};
            std::memcpy(map.data + kRtpFixedHeader, ext, kTwccExtensionBytes);
            std::memcpy(map.data + kRtpFixedHeader + kTwccExtensionBytes, packet.data() + kRtpFixedHeader,
                        packet.size() - kRtpFixedHeader);
        } else {
            std::memcpy(map.data, packet.data(), packet.size());
        }
        map.data[1] = static_cast<guint8>((map.data[1] & 0x80) | (pt & 0x7f));
        map.data[8] = static_cast<guint8>(ssrc_ >> 24);
        map.data[9] = static_cast<guint8>(ssrc_ >> 16);
        map.data[10] = static_cast<guint8>(ssrc_ >> 8);
        map.data[11] = static_cast<guint8>(ssrc_);
        gst_buffer_unmap(buf, &map);
        GST_BUFFER_PTS(buf) = pts;
        GST_BUFFER_DTS(buf) = pts;
        return buf;
    }

    Result<std::vector<RtcpFeedback>> read_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock lock(fb_mu_);
        auto ready = [this] { return fb_closed_ || !fb_queue_.empty(); };
        if (deadline) {
            fb_cv_.wait_until(lock, *deadline, ready);
        } else {
            fb_cv_.wait(lock, ready);
        }
        if (fb_closed_) return Error("peer connection closed");
        std::vector<RtcpFeedback> out(fb_queue_.begin(), fb_queue_.end());
        fb_queue_.clear();
        return out;
    }

    const MediaKind kind_;
    const uint32_t ssrc_;
    GstElement* pipeline_;
    GstAppSrc* appsrc_;
    GstBufferPool* pool_ = nullptr;
    std::shared_ptr<TaskRunner> events_;
    TrackGate gate_;
    std::shared_ptr<SendControl> control_;
    const guint64 queue_limit_;
    Pacer pacer_;  // the streaming thread's
    std::mutex pace_mu_;
    std::condition_variable pace_cv_;
    std::atomic<uint64_t> dropped_{0};
    std::mutex room_mu_;
    std::condition_variable room_cv_;
    std::atomic<int> waiting_{0};
    gulong probe_ = 0;
    std::atomic<int> pt_{-1};
    std::atomic<int> twcc_id_{0};
    std::atomic<bool> closed_{false};
    std::atomic<bool> failed_{false};
    std::string failure_;  // under fb_mu_

    std::unique_ptr<RetransmitHistory> history_;  // video only

    std::mutex fb_mu_;
    std::condition_variable fb_cv_;
    std::deque<RtcpFeedback> fb_queue_;
    bool fb_closed_ = false;
    std::shared_ptr<std::function<void(const RtcpFeedback&)>> fb_callback_;
};

// Waits for a webrtcbin promise; the reply (owned by the promise) or an error with the stack's
// text.
Result<GstPromise*> wait_promise(GstPromise* promise, std::string_view what) {
    GstPromiseResult r = gst_promise_wait(promise);
    if (r != GST_PROMISE_RESULT_REPLIED) {
        gst_promise_unref(promise);
        return Error(std::string(what) + ": no reply from webrtcbin");
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) {
        GError* err = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
        Error e = gerror_to_error(err, std::string(what) + " failed");
        if (err) g_error_free(err);
        gst_promise_unref(promise);
        return e;
    }
    return promise;
}

class PeerConnectionImpl final : public PeerConnection {
public:
    // Callbacks run on a thread of their own, never on a GStreamer thread: a callback may then block
    // briefly or close the connection without stalling or deadlocking the stack.
    PeerConnectionImpl() : events_(std::make_shared<TaskRunner>("orvelstream-events")) {}

    ~PeerConnectionImpl() override { (void)close(); }

    Status init(const PeerConnection::Options& options) {
        options_ = options;
        const std::string& stun_url = options.stun_url;
        pipeline_ = gst_pipeline_new(nullptr);
        webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
        if (!pipeline_ || !webrtc_) {
            if (webrtc_) gst_object_unref(webrtc_);
            webrtc_ = nullptr;
            return Error("GStreamer element webrtcbin is not available");
        }
        gst_object_ref_sink(pipeline_);
        gst_bin_add(GST_BIN(pipeline_), webrtc_);  // the bin owns it; our pointer stays valid while it lives

        g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        if (!stun_url.empty()) {
            std::string stun = stun_for_webrtcbin(stun_url);
            if (stun.empty()) return Error("invalid STUN server URL: " + stun_url);
            g_object_set(webrtc_, "stun-server", stun.c_str(), nullptr);
            has_stun_ = true;
        }
        if (Status st = apply_ice_servers(options.ice_servers, true); !st) return st;

        // The monotonic system clock is the capture clock (now_ns()); see Track::write.
        GstClock* clock = gst_system_clock_obtain();
        g_object_set(clock, "clock-type", GST_CLOCK_TYPE_MONOTONIC, nullptr);
        gst_pipeline_use_clock(GST_PIPELINE(pipeline_), clock);
        gst_object_unref(clock);

        // Sender reports pair an RTP time with the wall clock. By default the RTP session takes the
        // instant a packet passes it; that instant lags capture by each kind's own encoding delay,
        // so the two tracks' reports would disagree by the difference. Capture time (the buffer
        // timestamps) keeps them on one clock.
        if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(rtpbin), "rtcp-sync-send-time")) {
                g_object_set(rtpbin, "rtcp-sync-send-time", FALSE, nullptr);
            }
            gst_object_unref(rtpbin);
        }

        // Answering a NACK means protecting a packet a second time under the same SRTP index;
        // the encoder refuses that unless told. The packet is the very same, so is its cipher text:
        // nothing leaks. Set on each encoder as webrtcbin creates it.
        g_signal_connect(pipeline_, "deep-element-added", G_CALLBACK(&PeerConnectionImpl::on_element_added), this);

        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
        gst_bus_set_sync_handler(bus, &PeerConnectionImpl::on_bus_message, this, nullptr);
        gst_object_unref(bus);

        g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(&PeerConnectionImpl::on_state_notify), this);
        g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&PeerConnectionImpl::on_ice_candidate), this);
        g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&PeerConnectionImpl::on_gathering_notify),
                         this);

        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            return Error("cannot start the webrtcbin pipeline");
        }
        // The event thread ends before this object does (close() joins it, or from a callback
        // stops it ticking), so the tick may hold `this`.
        events_->set_tick([this] { check_liveness(); }, std::chrono::milliseconds(250));
        return {};
    }

    void on_state_change(std::function<void(PeerConnectionState)> callback) override {
        std::lock_guard lock(mu_);
        state_cb_ = std::make_shared<std::function<void(PeerConnectionState)>>(std::move(callback));
    }

    SendEstimate send_estimate() const override { return {send_->rate_bps(), send_->queue_delay_ms()}; }

    PeerConnectionState state() const override {
        std::lock_guard lock(mu_);
        return state_;
    }

    Result<std::shared_ptr<Track>> add_track(MediaKind kind) override {
        std::shared_lock op(ops_mu_);
        std::lock_guard lock(mu_);
        if (closed_) return Error("peer connection closed");
        if (offer_created_) return Error("tracks must be added before the offer is created");
        for (auto& t : tracks_) {
            if (t->kind() == kind)
                return Error(std::string("the connection already has a ") +
                             (kind == MediaKind::Video ? "video" : "audio") + " track");
        }
        uint32_t ssrc = random_ssrc(tracks_.empty() ? 0 : tracks_.front()->ssrc());
        int pt = kind == MediaKind::Video ? kVideoOfferPt : kAudioOfferPt;
        GstCaps* caps = gst_caps_from_string(track_caps(kind, ssrc, pt).c_str());
        if (!caps) return Error("cannot build the track caps");

        GstElement* src = gst_element_factory_make("appsrc", nullptr);
        if (!src) {
            gst_caps_unref(caps);
            return Error("GStreamer element appsrc is not available");
        }
        g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "block",
                     FALSE, "max-bytes",
                     kHardQueueFactor * (kind == MediaKind::Video ? kVideoQueueBytes : kAudioQueueBytes), "max-buffers",
                     static_cast<guint64>(0), "max-time", static_cast<guint64>(0), nullptr);
        gst_app_src_set_leaky_type(GST_APP_SRC(src), GST_APP_LEAKY_TYPE_DOWNSTREAM);
        gst_bin_add(GST_BIN(pipeline_), src);

        GstPadTemplate* templ = gst_element_get_pad_template(webrtc_, "sink_%u");
        GstPad* sinkpad = gst_element_request_pad(webrtc_, templ, nullptr, caps);
        if (!sinkpad) {
            gst_caps_unref(caps);
            gst_bin_remove(GST_BIN(pipeline_), src);
            return Error("webrtcbin refused a new sink pad");
        }
        GstPad* srcpad = gst_element_get_static_pad(src, "src");
        GstPadLinkReturn lr = gst_pad_link(srcpad, sinkpad);
        gst_object_unref(srcpad);
        if (lr != GST_PAD_LINK_OK) {
            gst_caps_unref(caps);
            gst_object_unref(sinkpad);
            gst_bin_remove(GST_BIN(pipeline_), src);
            return Error(std::string("cannot link the track to webrtcbin: ") + gst_pad_link_get_name(lr));
        }

        GstWebRTCRTPTransceiver* trans = nullptr;
        g_object_get(sinkpad, "transceiver", &trans, nullptr);
        if (trans) {
            g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps,
                         nullptr);
            gst_object_unref(trans);
        }
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(sinkpad), "msid")) {
            g_object_set(sinkpad, "msid", std::string(kStreamId).c_str(), nullptr);
        }
        gst_object_unref(sinkpad);
        gst_caps_unref(caps);
        gst_element_sync_state_with_parent(src);

        auto track = std::make_shared<TrackImpl>(kind, ssrc, pipeline_, GST_APP_SRC(src), events_, gate_, send_);
        send_->add_stream(ssrc);
        tracks_.push_back(track);
        return std::shared_ptr<Track>(track);
    }

    Result<std::string> create_offer() override {
        std::shared_lock op(ops_mu_);
        {
            std::lock_guard lock(mu_);
            if (closed_) return Error("peer connection closed");
            offer_created_ = true;
        }
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
        auto waited = wait_promise(promise, "create offer");
        if (!waited) return waited.error();
        const GstStructure* reply = gst_promise_get_reply(*waited);
        GstWebRTCSessionDescription* offer = nullptr;
        gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        gst_promise_unref(*waited);
        if (!offer) return Error("create offer: webrtcbin returned no offer");
        gchar* text = gst_sdp_message_as_text(offer->sdp);
        std::string sdp = text ? text : "";
        g_free(text);
        gst_webrtc_session_description_free(offer);
        std::vector<OfferTrack> infos;
        {
            std::lock_guard lock(mu_);
            for (auto& t : tracks_) infos.push_back({t->kind(), t->ssrc()});
        }
        return finish_offer(sdp, infos);
    }

    void on_local_candidate(std::function<void(const LocalCandidate&)> callback) override {
        std::lock_guard lock(mu_);
        candidate_cb_ = std::make_shared<std::function<void(const LocalCandidate&)>>(std::move(callback));
    }

    Status add_ice_servers(const std::vector<IceServer>& servers) override {
        std::shared_lock op(ops_mu_);
        {
            std::lock_guard lock(mu_);
            if (closed_) return Error("peer connection closed");
        }
        return apply_ice_servers(servers, false);
    }

    Status set_local_description(std::string_view offer_sdp) override {
        std::shared_lock op(ops_mu_);
        return set_description(offer_sdp, GST_WEBRTC_SDP_TYPE_OFFER, "set-local-description", "set local description");
    }

    Status set_remote_description(std::string_view answer_sdp) override {
        std::shared_lock op(ops_mu_);
        {
            std::lock_guard lock(mu_);
            if (closed_) return Error("peer connection closed");
        }
        GstSDPMessage* msg = nullptr;
        if (!answer_sdp.starts_with("v=") ||
            gst_sdp_message_new_from_text(std::string(answer_sdp).c_str(), &msg) != GST_SDP_OK || !msg) {
            return Error("set remote description: the answer is not valid SDP");
        }
        // Which payload type the answer selected for each track, before webrtcbin takes the text.
        std::vector<std::pair<TrackImpl*, int>> bindings;
        std::vector<int> twcc_ids;
        {
            std::lock_guard lock(mu_);
            for (size_t i = 0; i < tracks_.size(); ++i) {
                if (i >= gst_sdp_message_medias_len(msg)) {
                    gst_sdp_message_free(msg);
                    return Error("set remote description: the answer has no media section for track " +
                                 std::string(tracks_[i]->id()));
                }
                int pt = selected_payload(gst_sdp_message_get_media(msg, static_cast<guint>(i)), tracks_[i]->kind());
                if (pt < 0) {
                    gst_sdp_message_free(msg);
                    return Error(
                        std::string("set remote description: the answer accepts no ") +
                        (tracks_[i]->kind() == MediaKind::Video ? "H.264 (packetization-mode=1)" : "Opus 48000/2") +
                        " format");
                }
                bindings.emplace_back(tracks_[i].get(), pt);
                gchar* section = gst_sdp_media_as_text(gst_sdp_message_get_media(msg, static_cast<guint>(i)));
                twcc_ids.push_back(section ? transport_wide_cc_id(section) : 0);
                g_free(section);
            }
        }
        gst_sdp_message_free(msg);
        Status st =
            set_description(answer_sdp, GST_WEBRTC_SDP_TYPE_ANSWER, "set-remote-description", "set remote description");
        if (!st) return st;
        for (size_t i = 0; i < bindings.size(); ++i) {
            auto& [track, pt] = bindings[i];
            retag_caps(track, pt);  // before the first packet with that payload type can go
            track->set_transport_wide_cc_id(twcc_ids[i]);
            track->set_payload_type(pt);
        }
        connect_feedback();
        return {};
    }

    std::string local_description() const override {
        std::shared_lock op(ops_mu_);
        {
            std::lock_guard lock(mu_);
            if (closed_) return {};
        }
        GstWebRTCSessionDescription* desc = nullptr;
        g_object_get(webrtc_, "local-description", &desc, nullptr);
        if (!desc) return {};
        gchar* text = gst_sdp_message_as_text(desc->sdp);
        std::string out = text ? text : "";
        g_free(text);
        gst_webrtc_session_description_free(desc);
        return out;
    }

    Status close() override {
        std::vector<std::shared_ptr<TrackImpl>> tracks;
        std::shared_ptr<std::function<void(PeerConnectionState)>> cb;
        bool report_closed = false;
        {
            std::lock_guard lock(mu_);
            if (closed_) return {};
            closed_ = true;
            tracks = tracks_;
            cb = state_cb_;
            report_closed = state_ != PeerConnectionState::Closed;
            state_ = PeerConnectionState::Closed;
            gate_->close();
        }
        for (auto& t : tracks) t->mark_closed();

        // Operations still running on the pipeline finish first; later ones see closed_ and
        // never touch it.
        std::unique_lock op(ops_mu_);
        Status result;
        if (pipeline_) {
            // Joins every streaming thread of this pipeline; nothing of ours runs on them after.
            if (gst_element_set_state(pipeline_, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
                result = Error("webrtcbin pipeline did not stop cleanly");
            }
            if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, this);
            g_signal_handlers_disconnect_by_data(pipeline_, this);
            if (session_) {
                g_signal_handlers_disconnect_by_data(session_, this);
                g_object_unref(session_);
                session_ = nullptr;
            }
            GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
            gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
            gst_object_unref(bus);
        }
        if (report_closed && cb && *cb) events_->post([cb] { (*cb)(PeerConnectionState::Closed); });
        events_->stop();
        {
            std::lock_guard lock(mu_);
            tracks_.clear();
        }
        tracks.clear();  // tracks still held by the program keep only their own references
        if (pipeline_) {
            gst_object_unref(pipeline_);
            pipeline_ = nullptr;
            webrtc_ = nullptr;
        }
        return result;
    }

private:
    Status set_description(std::string_view text, GstWebRTCSDPType type, const char* signal, const char* what) {
        {
            std::lock_guard lock(mu_);
            if (closed_) return Error("peer connection closed");
        }
        GstSDPMessage* msg = nullptr;
        if (!text.starts_with("v=") || gst_sdp_message_new_from_text(std::string(text).c_str(), &msg) != GST_SDP_OK ||
            !msg) {
            return Error(std::string(what) + ": not valid SDP");
        }
        GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, msg);  // takes msg
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, signal, desc, promise);
        gst_webrtc_session_description_free(desc);
        auto waited = wait_promise(promise, what);
        if (!waited) return waited.error();
        gst_promise_unref(*waited);
        return {};
    }

    // The first format of the media section that is our codec: H.264 with packetization mode 1,
    // or Opus at 48000 Hz with 2 channels. -1 when there is none.
    static int selected_payload(const GstSDPMedia* media, MediaKind kind) {
        if (!media || gst_sdp_media_get_port(media) == 0) return -1;
        for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) {
            const gchar* fmt = gst_sdp_media_get_format(media, i);
            int pt = std::atoi(fmt);
            GstCaps* caps = gst_sdp_media_get_caps_from_media(media, pt);
            if (!caps) continue;
            const GstStructure* s = gst_caps_get_structure(caps, 0);
            const gchar* name = gst_structure_get_string(s, "encoding-name");
            bool match = false;
            if (name && kind == MediaKind::Video && g_ascii_strcasecmp(name, "H264") == 0) {
                const gchar* pm = gst_structure_get_string(s, "packetization-mode");
                match = pm && std::strcmp(pm, "1") == 0;
            } else if (name && kind == MediaKind::Audio && g_ascii_strcasecmp(name, "OPUS") == 0) {
                int rate = 0;
                gst_structure_get_int(s, "clock-rate", &rate);
                match = rate == 48000;
            }
            gst_caps_unref(caps);
            if (match) return pt;
        }
        return -1;
    }

    // The caps travel with the packets through the RTP session, which takes the clock rate for its
    // sender reports from them: keep them naming the payload type the packets now carry.
    static void retag_caps(TrackImpl* track, int pt) {
        GstCaps* caps = gst_app_src_get_caps(track->appsrc());
        if (!caps) return;
        int current = -1;
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "payload", &current);
        if (current != pt) {
            GstCaps* copy = gst_caps_make_writable(caps);
            gst_caps_set_simple(copy, "payload", G_TYPE_INT, pt, nullptr);
            gst_app_src_set_caps(track->appsrc(), copy);
            gst_caps_unref(copy);
        } else {
            gst_caps_unref(caps);
        }
    }

    // Keyframe requests arrive as RTCP feedback at the RTP session of the bundle. Its feedback
    // signal fires once per feedback packet, unlike the force-key-unit events the session also
    // sends upstream, which it merges when requests come faster than a round trip.
    void connect_feedback() {
        if (session_) return;
        GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
        if (!rtpbin) {
            log::warn(kTarget, "webrtcbin has no rtpbin: keyframe requests cannot be read");
            return;
        }
        GObject* session = nullptr;
        g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
        if (!session) {
            gst_object_unref(rtpbin);
            log::warn(kTarget, "no RTP session after negotiation: keyframe requests cannot be read");
            return;
        }
        session_ = session;  // keeps the reference get-internal-session returned
        gst_object_unref(rtpbin);
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(session_), "rtcp-min-interval")) {
            g_object_set(session_, "rtcp-min-interval", kSenderReportIntervalNs, nullptr);
        } else {
            log::warn(kTarget, "the RTP session's report interval cannot be set: queues show late");
        }
        g_signal_connect(session_, "on-feedback-rtcp", G_CALLBACK(&PeerConnectionImpl::on_feedback), this);
        g_signal_connect(session_, "on-receiving-rtcp", G_CALLBACK(&PeerConnectionImpl::on_receiving_rtcp), this);
        g_signal_connect(session_, "on-sending-rtcp", G_CALLBACK(&PeerConnectionImpl::on_sending_rtcp), this);
        hearing_rtcp_.store(true);
    }

    static void on_feedback(GObject*, guint type, guint fbtype, guint sender_ssrc, guint media_ssrc, GstBuffer* fci,
                            gpointer user_data) {
        auto* self = static_cast<PeerConnectionImpl*>(user_data);
        if (type != kRtcpPayloadFeedback && type != kRtcpTransportFeedback) return;
        std::shared_ptr<TrackImpl> video;
        {
            std::lock_guard lock(self->mu_);
            for (auto& t : self->tracks_) {
                if (t->kind() == MediaKind::Video) video = t;
            }
        }
        if (!video) return;
        g_auto(GstBufferMapInfo) map = GST_MAP_INFO_INIT;
        if (fci && !gst_buffer_map(fci, &map, GST_MAP_READ)) return;
        const FeedbackPacket packet{static_cast<uint8_t>(type), static_cast<uint8_t>(fbtype), sender_ssrc, media_ssrc,
                                    std::span<const uint8_t>(map.data, map.size)};
        if (std::optional<uint64_t> bps = receiver_estimate_bps(packet)) {
            self->send_->on_receiver_estimate(static_cast<double>(*bps), now_ns());
            return;
        }
        if (std::vector<TransportPacketStatus> arrivals = transport_feedback(packet); !arrivals.empty()) {
            self->send_->on_transport_feedback(arrivals, now_ns());
            return;
        }
        if (std::vector<uint16_t> lost = nack_requests(packet, video->ssrc()); !lost.empty()) {
            video->retransmit(lost);
        } else if (std::optional<RtcpFeedback> request = keyframe_request(packet, video->ssrc())) {
            video->deliver(*request);
        }
    }

    static void allow_repeat_tx(GstElement* element) {
        GstElementFactory* f = gst_element_get_factory(element);
        if (!f || std::strcmp(GST_OBJECT_NAME(f), "srtpenc") != 0) return;
        GObjectClass* klass = G_OBJECT_GET_CLASS(element);
        if (g_object_class_find_property(klass, "allow-repeat-tx"))
            g_object_set(element, "allow-repeat-tx", TRUE, nullptr);
        if (g_object_class_find_property(klass, "replay-window-size")) {
            g_object_set(element, "replay-window-size", kSrtpReplayWindow, nullptr);
        }
    }

    // Bins arrive with their children already inside (the SRTP encoder sits in the DTLS bin),
    // which then raise no signal of their own.
    static void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
        allow_repeat_tx(element);
        if (!GST_IS_BIN(element)) return;
        GstIterator* it = gst_bin_iterate_recurse(GST_BIN(element));
        GValue item = G_VALUE_INIT;
        for (bool done = false; !done;) {
            switch (gst_iterator_next(it, &item)) {
                case GST_ITERATOR_OK:
                    allow_repeat_tx(GST_ELEMENT(g_value_get_object(&item)));
                    g_value_reset(&item);
                    break;
                case GST_ITERATOR_RESYNC: gst_iterator_resync(it); break;
                default: done = true; break;
            }
        }
        g_value_unset(&item);
        gst_iterator_free(it);
    }

    void fail(const std::string& why) {
        std::shared_ptr<std::function<void(PeerConnectionState)>> cb;
        std::vector<std::shared_ptr<TrackImpl>> tracks;
        {
            std::lock_guard lock(mu_);
            if (closed_ || failed_) return;
            failed_ = true;
            tracks = tracks_;
            if (state_ != PeerConnectionState::Failed) {
                state_ = PeerConnectionState::Failed;
                cb = state_cb_;
            }
        }
        gate_->close();
        for (auto& t : tracks) t->mark_failed(why);
        if (cb && *cb) events_->post([cb] { (*cb)(PeerConnectionState::Failed); });
    }

    static void on_state_notify(GObject* obj, GParamSpec*, gpointer user_data) {
        auto* self = static_cast<PeerConnectionImpl*>(user_data);
        GstWebRTCPeerConnectionState gs = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(obj, "connection-state", &gs, nullptr);
        PeerConnectionState s = map_state(gs);
        {
            std::lock_guard lock(self->mu_);
            if (s == PeerConnectionState::Connected && self->stack_state_ != PeerConnectionState::Connected) {
                self->last_heard_ns_.store(now_ns());  // silence counts from here
            }
            self->stack_state_ = s;
        }
        self->report(s);
    }

    // What webrtcbin gathers is reported on the event thread, never on the ICE agent's own.
    void report_candidate(LocalCandidate candidate) {
        std::shared_ptr<std::function<void(const LocalCandidate&)>> cb;
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            cb = candidate_cb_;
        }
        if (cb && *cb) events_->post([cb, candidate = std::move(candidate)] { (*cb)(candidate); });
    }

    static void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer user_data) {
        if (candidate == nullptr) return;
        std::string_view text(candidate);
        if (text.starts_with("a=")) text.remove_prefix(2);
        if (text.empty()) return;  // webrtcbin's own end marker; the gathering state says it too
        static_cast<PeerConnectionImpl*>(user_data)->report_candidate({mline, std::string(text), false});
    }

    static void on_gathering_notify(GObject* obj, GParamSpec*, gpointer user_data) {
        GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(obj, "ice-gathering-state", &state, nullptr);
        if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
            static_cast<PeerConnectionImpl*>(user_data)->report_candidate({0, {}, true});
        }
    }

    // STUN and TURN servers into webrtcbin. Before gathering (at creation) the first STUN URL
    // becomes the STUN server unless one is set; afterwards STUN is no use any more.
    Status apply_ice_servers(const std::vector<IceServer>& servers, bool before_gathering) {
        for (size_t i = 0; i < servers.size(); ++i) {
            for (const std::string& url : servers[i].urls) {
                auto kind = ice_url_kind(url);
                if (!kind.ok()) return Error(fmt::format("invalid ICE server (entry {})", i + 1), kind.error());
                if (kind.value() == IceUrlKind::Stun) {
                    std::string stun = stun_for_webrtcbin(url);
                    if (stun.empty()) return Error(fmt::format("invalid STUN server URL (entry {})", i + 1));
                    if (before_gathering && !has_stun_) {
                        g_object_set(webrtc_, "stun-server", stun.c_str(), nullptr);
                        has_stun_ = true;
                    } else {
                        log::info(kTarget, "[OrvelStream] STUN server {} left out: {}", stun,
                                  before_gathering ? "one STUN server is used, and another one is set"
                                                   : "candidates were already gathered");
                    }
                    continue;
                }
                auto turn = turn_for_webrtcbin(url, servers[i].username, servers[i].credential);
                if (!turn.ok()) return Error(fmt::format("invalid TURN server (entry {})", i + 1), turn.error());
                gboolean added = FALSE;
                g_signal_emit_by_name(webrtc_, "add-turn-server", turn.value().c_str(), &added);
                if (!added) return Error(fmt::format("invalid TURN server (entry {}): refused by webrtcbin", i + 1));
            }
        }
        return {};
    }

    // Changes the reported state and tells the callback, unless the connection already ended
    // (closed, or failed for good).
    void report(PeerConnectionState s) {
        std::shared_ptr<std::function<void(PeerConnectionState)>> cb;
        std::vector<std::shared_ptr<TrackImpl>> tracks;
        {
            std::lock_guard lock(mu_);
            if (closed_ || failed_ || dead_ || s == state_) return;
            state_ = s;
            if (s == PeerConnectionState::Failed) dead_ = true;
            cb = state_cb_;
            tracks = tracks_;
            if (s == PeerConnectionState::Connected) {
                for (auto& t : tracks) t->on_connected();
                gate_->open(now_ns());
            } else {
                gate_->close();
            }
        }
        if (s != PeerConnectionState::Connected) {
            for (auto& t : tracks) t->wake_writer();
        }
        if (cb && *cb) events_->post([cb, s] { (*cb)(s); });
    }

    // ICE as webrtcbin runs it never notices a peer that went silent (its keepalives expect no
    // answer), so a vanished receiver would leave the connection "connected" for ever. A receiver
    // of our media sends RTCP all the time (reports, about once a second at the least, and its
    // other feedback); its silence is what marks the connection disconnected and, when it lasts,
    // failed — the limits WebRTC stacks commonly use for ICE. RTCP coming back recovers it.
    void check_liveness() {
        PeerConnectionState want;
        {
            std::lock_guard lock(mu_);
            // Without the RTP session's signal there is nothing to judge silence by.
            if (closed_ || failed_ || dead_ || stack_state_ != PeerConnectionState::Connected ||
                !hearing_rtcp_.load()) {
                return;
            }
            uint64_t silent = now_ns() - last_heard_ns_.load();
            auto ms = static_cast<int64_t>(silent / 1'000'000);
            if (ms >= (options_.disconnected_after + options_.failed_after).count()) {
                want = PeerConnectionState::Failed;
            } else if (ms >= options_.disconnected_after.count()) {
                want = PeerConnectionState::Disconnected;
                silent_.store(true);
            } else {
                want = PeerConnectionState::Connected;
            }
        }
        report(want);
    }

    static void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer user_data) {
        auto* self = static_cast<PeerConnectionImpl*>(user_data);
        const uint64_t now = now_ns();
        self->last_heard_ns_.store(now);
        // Back from a silence: connected again at once, not at the next check, so media flows
        // again as soon as the path is there.
        if (self->silent_.exchange(false)) self->check_liveness();
        self->read_reception_reports(buffer, now);
    }

    // Our sender reports as they leave (from the RTP session's thread): a report block that quotes
    // one gives the round trip. Returns what the session would assume without us: no change.
    static gboolean on_sending_rtcp(GObject*, GstBuffer* buffer, gboolean, gpointer user_data) {
        auto* self = static_cast<PeerConnectionImpl*>(user_data);
        g_auto(GstBufferMapInfo) map = GST_MAP_INFO_INIT;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return FALSE;
        const uint64_t now = now_ns();
        for (const SentReport& report : sender_reports(std::span<const uint8_t>(map.data, map.size))) {
            self->send_->on_sender_report_sent(report, now);
        }
        return FALSE;
    }

    // The receiver's reports on our streams tell how much of what we send gets through.
    void read_reception_reports(GstBuffer* buffer, uint64_t now) {
        g_auto(GstBufferMapInfo) map = GST_MAP_INFO_INIT;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
        const uint64_t connected_at = gate_->opened_at_ns();
        for (const ReportBlock& block : reception_reports(std::span<const uint8_t>(map.data, map.size))) {
            send_->on_report_block(block, now, connected_at);
        }
    }

    static GstBusSyncReply on_bus_message(GstBus*, GstMessage* msg, gpointer user_data) {
        auto* self = static_cast<PeerConnectionImpl*>(user_data);
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
            GError* err = nullptr;
            gchar* dbg = nullptr;
            bool is_error = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR;
            if (is_error) {
                gst_message_parse_error(msg, &err, &dbg);
            } else {
                gst_message_parse_warning(msg, &err, &dbg);
            }
            std::string text = err && err->message ? err->message : "unknown";
            std::string src = GST_MESSAGE_SRC_NAME(msg) ? GST_MESSAGE_SRC_NAME(msg) : "?";
            if (is_error) {
                // An element that errors stops its stream for good: the connection cannot carry
                // media any more, which its users learn as the failed state.
                log::warn(kTarget, "webrtcbin pipeline error from {}: {}", src, text);
                self->fail(text);
            } else {
                log::debug(kTarget, "webrtcbin pipeline warning from {}: {}", src, text);
            }
            if (err) g_error_free(err);
            g_free(dbg);
        }
        // Nobody pops this bus: every message ends here (a dropped message is the handler's to free).
        gst_message_unref(msg);
        return GST_BUS_DROP;
    }

    mutable std::mutex mu_;
    // Shared by every operation that uses the pipeline, exclusive for the teardown in close().
    mutable std::shared_mutex ops_mu_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    GObject* session_ = nullptr;
    std::shared_ptr<TaskRunner> events_;
    std::shared_ptr<SendGate> gate_ = std::make_shared<SendGate>();
    std::shared_ptr<SendControl> send_ = std::make_shared<SendControl>();
    std::vector<std::shared_ptr<TrackImpl>> tracks_;
    std::shared_ptr<std::function<void(PeerConnectionState)>> state_cb_;
    std::shared_ptr<std::function<void(const LocalCandidate&)>> candidate_cb_;
    bool has_stun_ = false;  // the STUN server is set (only at creation)
    PeerConnectionState state_ = PeerConnectionState::New;
    bool offer_created_ = false;
    bool closed_ = false;
    bool failed_ = false;  // the pipeline reported an error
    bool dead_ = false;    // reported failed; nothing comes after that but closed
    PeerConnectionState stack_state_ = PeerConnectionState::New;  // as webrtcbin sees it
    std::atomic<uint64_t> last_heard_ns_{0};                      // the peer's last RTCP
    std::atomic<bool> hearing_rtcp_{false};                       // its signal is connected
    std::atomic<bool> silent_{false};                             // disconnected by its silence
    PeerConnection::Options options_;
};

}  // namespace

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(std::string_view stun_url) {
    Options options;
    options.stun_url = std::string(stun_url);
    return create(options);
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(const Options& options) {
    if (Status st = gst_ready(); !st) return st.error();
    auto pc = std::make_shared<PeerConnectionImpl>();
    if (Status st = pc->init(options); !st) return st.error();
    return std::shared_ptr<PeerConnection>(std::move(pc));
}

}  // namespace orvel::rtc
