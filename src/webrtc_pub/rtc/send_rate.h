// How fast the connection may send: an estimate of the path's capacity from the receiver's
// reception reports (how many of our packets it lost), and a pacer that spreads the video's
// packets out at that rate.
//
// The estimate only ever limits a sender that loses packets: it starts high, comes down when a
// good share of what was sent is lost (the sign of a link slower than the media), and climbs again
// while nothing is lost. A connection on a sound path is therefore never paced below what it
// sends, and bursts (a keyframe's packets) go out at once. On a slow path the pacer holds the
// packets back instead of letting the link drop them; the track's queue then fills, which holds
// the writer: that is how a slow uplink shows, in the write time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel::rtc {

class SendRateEstimate {
public:
    static constexpr double kStartBps = 100e6;  // no limit that any of our streams reaches
    static constexpr double kMinBps = 100e3;
    static constexpr double kMaxBps = 100e6;

    // One report of the receiver: of `sent` packets it expected, `received` arrived. The
    // estimate moves once a window of reports covers at least a second and 50 packets.
    // `sent_bps` is what the connection sent over about that time (all tracks).
    void on_feedback(uint64_t now_ns, uint32_t sent, uint32_t received, double sent_bps);

    double bitrate_bps() const { return estimate_bps_; }
    // The loss of the last complete window, 0 to 1.
    double last_loss() const { return last_loss_; }

private:
    double estimate_bps_ = kStartBps;
    double last_loss_ = 0;
    double capacity_bps_ = 0;      // what got through when losses last showed the limit
    uint64_t capacity_at_ns_ = 0;  // when that was
    uint64_t window_start_ns_ = 0;
    uint64_t last_update_ns_ = 0;
    uint32_t window_sent_ = 0;
    uint32_t window_received_ = 0;
};

// What the connection sent lately, in bits per second, over a sliding window of about a second.
class SendRateMeter {
public:
    void on_sent(size_t bytes, uint64_t now_ns);
    double bps(uint64_t now_ns) const;

private:
    static constexpr int kSlots = 10;  // of 100 ms each
    static constexpr uint64_t kSlotNs = 100'000'000ULL;
    uint64_t bytes_[kSlots] = {};
    uint64_t slot_of_[kSlots] = {};  // which 100 ms period each slot holds
};

// Spreads packets out at a rate: a token bucket that lets a short burst through at once.
class Pacer {
public:
    // How long the packet of `bytes` must wait before it may go (0: now), at `rate_bps`.
    uint64_t wait_ns(size_t bytes, uint64_t now_ns, double rate_bps);
    // The packet went out at `now_ns`.
    void on_sent(size_t bytes, uint64_t now_ns, double rate_bps);

private:
    // The burst that goes through unpaced: 40 ms at the rate, and never less than a few packets.
    static double burst_bytes(double rate_bps);
    void refill(uint64_t now_ns, double rate_bps);

    double tokens_ = -1;  // bytes that may go now; -1 until the first packet
    uint64_t last_ns_ = 0;
};

}  // namespace orvel::rtc
