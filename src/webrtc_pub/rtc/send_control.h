// What the connection lets out, and how fast: the gate that holds media back while the receiver
// could only get it late, and the rate the path allows, learnt from the receiver's reports and
// transport-wide feedback (the estimate, meter and pacer of send_rate.h put together for the
// connection and its tracks).
//
// Media written while the connection is not connected is dropped, not queued: a burst of old
// packets when it connects makes receivers buffer seconds of audio and hold the video back with
// it. For the same reason media captured before the connection came up is dropped too when its
// writer is still catching up, and video waits for the start of a keyframe after every connect,
// so that a receiver starts (and starts again after an interruption) from a picture it can decode.
//
//   auto gate = std::make_shared<SendGate>();            // the connection's
//   TrackGate video(gate, /*wait_for_keyframe=*/true);   // each track's
//   video.on_connected(); gate->open(now_ns());          // the connection came up
//   if (video.may_send(packet, capture_ns)) push(packet);
//
//   SendControl control;                                 // shared by the connection and its tracks
//   control.add_stream(ssrc);
//   control.on_sender_report_sent(report, now);          // our reports as they leave
//   control.on_report_block(block, now, gate->opened_at_ns());   // the receiver's reports
//   uint16_t seq = control.on_sent(MediaKind::Video, bytes, now);  // as packets leave
//   control.on_transport_feedback(transport_feedback(fb), now);     // when each arrived
//   pacer.wait_ns(bytes, now, control.pacing_rate_bps(now));
//
// Threads: every method of all three may be called from any thread. SendGate is atomics only;
// a TrackGate is one track's (its writers may race on the keyframe wait, as before: the first
// keyframe start lets the video through); SendControl holds a mutex for its sums.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "webrtc_pub/rtc/peer_connection.h"
#include "webrtc_pub/rtc/rtcp.h"
#include "webrtc_pub/rtc/send_rate.h"

namespace orvel::rtc {

// Whether the connection is connected, and since when; shared by the connection (which opens and
// closes it) and its tracks.
class SendGate {
public:
    // The connection became connected at `now_ns` (now_ns() clock).
    void open(uint64_t now_ns) {
        opened_at_ns_.store(now_ns, std::memory_order_release);
        open_.store(true, std::memory_order_release);
    }
    void close() { open_.store(false, std::memory_order_release); }
    bool is_open() const { return open_.load(std::memory_order_acquire); }
    // When it last became connected; 0 before it ever did.
    uint64_t opened_at_ns() const { return opened_at_ns_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> open_{false};
    std::atomic<uint64_t> opened_at_ns_{0};
};

// True when an RTP packet of our H.264 payloader starts an access unit a decoder can start from:
// a parameter set or an IDR slice, alone, aggregated (STAP-A) or as the first fragment (FU-A).
bool starts_keyframe(std::span<const uint8_t> packet);

// One track's view of the gate: the video also waits for the start of a keyframe after each
// connect.
class TrackGate {
public:
    TrackGate(std::shared_ptr<const SendGate> gate, bool wait_for_keyframe)
        : gate_(std::move(gate)), wait_for_keyframe_(wait_for_keyframe) {}

    // The connection became connected (again); called before the gate opens.
    void on_connected() {
        if (wait_for_keyframe_) awaiting_keyframe_.store(true, std::memory_order_release);
    }
    // Whether `packet`, captured at `capture_timestamp_ns`, may go now; false means it is dropped.
    // Asked for every packet written, so it stays inline.
    bool may_send(std::span<const uint8_t> packet, uint64_t capture_timestamp_ns) {
        if (!gate_->is_open()) return false;
        if (capture_timestamp_ns < gate_->opened_at_ns()) return false;
        if (awaiting_keyframe_.load(std::memory_order_acquire)) {
            if (!starts_keyframe(packet)) return false;
            awaiting_keyframe_.store(false, std::memory_order_release);
        }
        return true;
    }
    bool connection_open() const { return gate_->is_open(); }

private:
    std::shared_ptr<const SendGate> gate_;
    const bool wait_for_keyframe_;
    std::atomic<bool> awaiting_keyframe_{false};
};

// How fast the connection may send: learnt from the receiver's report blocks and transport-wide
// feedback, metered from what leaves (each packet numbered as it goes), and handed to the video's
// pacer.
class SendControl {
public:
    // Reports in the first seconds after a (re)connect still cover what went into the gap before;
    // they only mark where the next report's count starts.
    static constexpr uint64_t kSettleAfterConnectNs = 2'000'000'000ULL;

    // One of our streams, whose report blocks count.
    void add_stream(uint32_t ssrc);

    // One report block of the receiver: the share of a stream's packets lost since its previous
    // report, and the highest sequence number it has seen (extended). It counts the packets that
    // came late or were sent again as received, so reordering and repaired losses do not look like
    // a slow path. Blocks about other streams, a stream's first block, and blocks in the settling
    // time after `connected_at_ns` (or before any connect: 0) only mark where the next one starts.
    void on_report_block(const ReportBlock& block, uint64_t now, uint64_t connected_at_ns);

    // One of our sender reports left at `now`: a report block that quotes it gives the round trip.
    void on_sender_report_sent(const SentReport& report, uint64_t now);

    // A packet of `kind` and `bytes` left for the network at `now`. Returns its transport-wide
    // sequence number (one series for all tracks), which the packet carries where the receiver
    // takes transport-wide feedback.
    uint16_t on_sent(MediaKind kind, size_t bytes, uint64_t now);

    // The receiver's transport-wide feedback at `now`: when each packet arrived. Packets this
    // connection did not number lately, or already heard of, are left out.
    void on_transport_feedback(std::span<const TransportPacketStatus> packets, uint64_t now);

    // The receiver's own estimate (REMB) at `now`: while transport-wide feedback comes, the rate
    // stays at or below the latest one (send_rate.h says why only then).
    void on_receiver_estimate(double bps, uint64_t now);

    // What the path carries, all tracks together (never above the receiver's limit).
    double rate_bps() const { return rate_bps_.load(std::memory_order_acquire); }
    // How long our packets wait in the path's buffers, in ms (0 until a round trip was measured).
    double queue_delay_ms() const { return queue_ms_.load(std::memory_order_acquire); }
    // The video gets what the path carries less what the audio (never paced, it is small) takes.
    double video_rate_bps(uint64_t now);
    // The rate the video's packets are spread out at: above its share, so that the pacer smooths
    // a burst (a keyframe, a picture over its share) without holding back a stream that keeps to
    // its bitrate. Paced at the share itself, the encoder's small overshoots filled the queue in
    // front of the pacer, the writer waited, and whole pictures were dropped.
    static constexpr double kPacingFactor = 1.5;
    double pacing_rate_bps(uint64_t now) { return kPacingFactor * video_rate_bps(now); }

private:
    struct Stream {
        uint32_t ssrc = 0;
        bool reported = false;
        uint32_t highest_seq = 0;
    };
    void update(uint32_t sent, uint32_t received, uint64_t now);  // under mu_
    void publish(uint64_t now);                                   // under mu_
    double arrival_bps() const;                                   // under mu_
    struct SentAt {
        uint32_t ntp_middle = 0;
        uint64_t at = 0;
        // A receiver quotes our last report in every report of its own until the next one
        // arrives: the round trip it gives is the queue as it was when ours left, so it counts
        // once. Counted again it would hold a stale queue in the estimate for seconds.
        bool counted = false;
    };
    static constexpr size_t kSentReports = 16;
    // The packets that left lately, by transport-wide sequence number: several seconds at our
    // highest bitrate, far longer than feedback takes to come.
    struct SentPacket {
        uint64_t at = 0;  // 0: never sent
        uint32_t bytes = 0;
        uint16_t seq = 0;
        bool heard = false;  // a feedback reported its arrival
    };
    static constexpr size_t kSentPackets = 8192;

    std::mutex mu_;
    SendRateEstimate estimate_;               // under mu_
    SendRateMeter meter_;                     // everything sent; under mu_
    SendRateMeter audio_;                     // the audio of it; under mu_
    std::vector<Stream> streams_;             // ours, as added; under mu_
    uint64_t last_logged_ns_ = 0;             // under mu_
    SentAt sent_reports_[kSentReports] = {};  // the latest of ours, round robin; under mu_
    size_t next_sent_report_ = 0;             // under mu_
    std::vector<SentPacket> sent_packets_ = std::vector<SentPacket>(kSentPackets);  // under mu_
    uint16_t next_seq_ = 0;                                                         // under mu_
    // What arrived lately, on the receiver's clock: while a queue stands at the path's bottleneck
    // (and only then does it count), that is the bottleneck's rate, to the byte. A meter on our
    // own clock over a second would mix in the time before the queue began. Under mu_.
    struct Arrivals {
        int64_t first_us = 0;  // the feedback's first and last arrival
        int64_t last_us = 0;
        uint64_t bytes = 0;        // of all its packets
        uint64_t first_bytes = 0;  // of the one that arrived first
    };
    static constexpr size_t kArrivalFeedbacks = 16;
    Arrivals arrivals_[kArrivalFeedbacks] = {};
    size_t next_arrivals_ = 0;
    double receiver_limit_bps_ = SendRateEstimate::kMaxBps;  // the last REMB; under mu_
    uint64_t remb_logged_ns_ = 0;                            // under mu_
    std::atomic<double> rate_bps_{SendRateEstimate::kStartBps};
    std::atomic<double> queue_ms_{0};
};

}  // namespace orvel::rtc
