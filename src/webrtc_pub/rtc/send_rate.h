// How fast the connection may send: an estimate of the path's capacity from the receiver's
// feedback, and a pacer that spreads the video's packets out at that rate.
//
// Two signals move the estimate:
// - the queue: time our packets waited in a buffer on the way. A bottleneck shows there first,
//   long before its buffer overflows, so a growing queue brings the estimate below what gets
//   through until the queue drains. Jitter that comes and goes averages out below the threshold.
//   Where the receiver sends transport-wide feedback, the queue is each packet's trip (its arrival
//   on the receiver's clock less when it left) above the shortest of the last half minute, ten or
//   more times a second, and what arrived is known to the byte. Otherwise it is the round trip
//   (from the reception reports' LSR/DLSR) above the lowest one of the last half minute, four
//   times a second at best, and what got through is what was sent less what was lost.
// - loss: a window of reports in which a good share of what was sent is lost (the sign of a
//   link slower than the media), or a smaller share window after window (a queue that stands
//   full), brings it below what got through. A path that loses a few percent at random (which
//   resends repair) is no such sign, and leaves it alone.
// Otherwise it climbs: quickly far below what the path last carried (or once that is long ago),
// slowly near it, and not past it while the stream sends far less than the estimate (nothing then
// tests the path above that limit). It starts with no limit that any of our streams reaches.
//
// The receiver's own estimate (REMB) does not move this estimate; while transport-wide feedback
// comes, SendControl holds the rate below it: a server that takes that feedback sends REMB only to
// cap what a publisher sends. Without it, REMB is a browser's own estimate, and a browser reads our
// RTP timestamps (the capture time) as send times: the encoder's and the pacer's delays look like
// a queue to it, and on a busy machine it took a stream on a free path down to the floor and held
// it there.
//
// The pacer holds packets back to the rate instead of letting the link drop them; a sudden drop
// of the rate never bursts into the router's buffer. Bursts within 40 ms at the rate go at once.
//
// Not thread-safe (SendControl holds these under its lock); plain arithmetic on the caller's clock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel::rtc {

class SendRateEstimate {
public:
    static constexpr double kStartBps = 100e6;  // no limit that any of our streams reaches
    static constexpr double kMinBps = 100e3;
    static constexpr double kMaxBps = 100e6;

    // A queue this long (smoothed, in ms) means the path holds our packets back: the estimate
    // comes down. Below half of it the queue counts as drained.
    static constexpr double kQueueLimitMs = 60;

    // One report of the receiver: of `sent` packets it expected, `received` arrived. The
    // estimate moves once a window of reports covers at least a second and 50 packets.
    // `sent_bps` is what the connection sent over about that time (all tracks).
    void on_feedback(uint64_t now_ns, uint32_t sent, uint32_t received, double sent_bps);
    // One round trip measured at `now_ns` (a report block quoting one of our sender reports),
    // while the connection sent `sent_bps`. It only counts while no transport-wide feedback comes.
    void on_round_trip(uint64_t now_ns, uint64_t rtt_ns, double sent_bps);
    // One transport-wide feedback packet, read at `now_ns`: `trip_ms` is the shortest trip of the
    // packets it reports (arrival on the receiver's clock less departure on ours: its zero means
    // nothing, its changes are the queue's), `received_bps` what arrived lately and `sent_bps` what
    // the connection sent.
    void on_transport_feedback(uint64_t now_ns, double trip_ms, double received_bps, double sent_bps);
    double bitrate_bps() const { return estimate_bps_; }
    // The loss of the last complete window, 0 to 1.
    double last_loss() const { return last_loss_; }
    // How long our packets wait in the path's buffers (smoothed), and the last round trip, in ms;
    // 0 before any round trip was measured.
    double queue_delay_ms() const { return queue_ms_; }
    double round_trip_ms() const { return rtt_ms_; }
    // Whether transport-wide feedback came lately (it then moves the estimate, not round trips).
    bool hears_transport_feedback(uint64_t now_ns) const;

private:
    // The lowest of the values of the last half minute (8 periods of 4 s): the path's own trip,
    // without a queue.
    class RecentLowest {
    public:
        // Adds `value` and gives the lowest, `value` included.
        double add(uint64_t now_ns, double value);

    private:
        static constexpr int kSlots = 8;
        // The period each slot holds; a slot never filled holds none (a clock that starts near zero
        // must not read its zeros as trips of 0 ms).
        static constexpr uint64_t kNoPeriod = ~uint64_t{0};
        double lowest_[kSlots] = {};
        uint64_t period_[kSlots] = {kNoPeriod, kNoPeriod, kNoPeriod, kNoPeriod,
                                    kNoPeriod, kNoPeriod, kNoPeriod, kNoPeriod};
    };

    void grow(uint64_t now_ns, double sent_bps);
    void come_down(uint64_t now_ns, double below_bps, double factor);
    // A new measure of the queue (unsmoothed, in ms) while `through_bps` got through.
    void on_queue(uint64_t now_ns, double sample_ms, double through_bps, double sent_bps);
    // What got through lately: what arrived, by the transport-wide feedback, or else what was sent
    // less the loss the reports gave.
    double through_bps(uint64_t now_ns, double sent_bps, double loss) const;

    static constexpr size_t kRecentRtts = 3;
    double recent_rtt_ms_[kRecentRtts] = {};
    size_t next_recent_ = 0;
    double estimate_bps_ = kStartBps;
    double rtt_ms_ = 0;
    double queue_ms_ = 0;
    double last_sample_ms_ = 0;  // the queue the last measure showed, unsmoothed
    RecentLowest base_rtt_;
    RecentLowest base_trip_;
    double queue_at_cut_ms_ = 0;  // the queue that brought on the last cut
    bool have_queue_ = false;
    uint64_t last_transport_feedback_ns_ = 0;
    double received_bps_ = 0;  // what arrived lately, by the transport-wide feedback
    uint64_t last_decrease_ns_ = 0;

    double last_loss_ = 0;
    double capacity_bps_ = 0;      // what got through when losses last showed the limit
    uint64_t capacity_at_ns_ = 0;  // when that was
    uint64_t window_start_ns_ = 0;
    uint64_t last_update_ns_ = 0;
    uint32_t window_sent_ = 0;
    uint32_t window_received_ = 0;
    int windows_between_marks_ = 0;  // windows in a row with a loss between the two marks
};

// What the connection sent (or the receiver got) lately, in bits per second, over a sliding window
// of about a second; in the first second, over the time since the first bytes.
class SendRateMeter {
public:
    void on_sent(size_t bytes, uint64_t now_ns);
    double bps(uint64_t now_ns) const;

private:
    static constexpr int kSlots = 10;  // of 100 ms each
    static constexpr uint64_t kSlotNs = 100'000'000ULL;
    uint64_t bytes_[kSlots] = {};
    uint64_t slot_of_[kSlots] = {};  // which 100 ms period each slot holds
    uint64_t first_ns_ = 0;          // when the first bytes came; 0: none yet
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

    double tokens_ = 0;  // bytes that may go now; below zero after a packet that went early
    bool started_ = false;
    uint64_t last_ns_ = 0;
};

}  // namespace orvel::rtc
