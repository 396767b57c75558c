#include "webrtc_pub/rtc/send_rate.h"

#include <algorithm>
#include <cmath>

namespace orvel::rtc {

namespace {

constexpr uint64_t kWindowNs = 1'000'000'000ULL;
constexpr uint32_t kWindowPackets = 50;
// Loss above this means the path cannot carry what is sent; below the lower mark it can. Between
// the two the estimate holds. A path that loses a few percent at random (which resends repair) is
// no sign of a slow link; a link too slow for what is sent drops a steady large share of it.
constexpr double kHighLoss = 0.30;
constexpr double kLowLoss = 0.15;
// Windows in a row between the two marks that show a standing queue rather than random loss.
constexpr int kStandingLossWindows = 3;
// Growth per second while nothing is lost and nothing queues: quick far from what the path last
// carried, or once that is long ago (the path may have recovered); slower around it and slowest
// near it (it is probably still the limit). A cut leaves the estimate well below the limit, and
// growing fast from there runs straight back into the queue: a sawtooth of deep cuts that
// freezes the picture each time. Creeping up near the limit lets the queue show early, so a
// small cut takes it away. The rate at a cut is only roughly the limit, so the slower band
// reaches a little above it too.
constexpr double kFastGrowthPerSecond = 0.25;
constexpr double kAroundCapacityGrowthPerSecond = 0.08;
// (Transport-wide feedback shows a creep past the limit as a queue of a few ms, so near it the
// climb can be quicker than the round trips allowed: back to a lifted cap's preset within 15 s.)
constexpr double kNearCapacityGrowthPerSecond = 0.05;
constexpr double kAroundCapacityBelow = 0.5;
constexpr double kNearCapacityBelow = 0.9;
constexpr double kNearCapacityAbove = 1.1;
constexpr double kAroundCapacityAbove = 1.3;
// Long enough to span a few slow climbs from a cut back to the limit.
constexpr uint64_t kCapacityMemoryNs = 20'000'000'000ULL;
// Sending less than this share of the estimate, the stream is limited by what it has to send,
// not by the path.
constexpr double kAppLimitedShare = 0.6;
// The lowest round trip of the last half minute is the path without a queue.
constexpr uint64_t kBasePeriodNs = 4'000'000'000ULL;
// Each new round trip moves the smoothed queue this far towards it: random jitter averages out,
// a queue that stays shows within a few reports.
constexpr double kQueueSmoothing = 0.3;
// Transport-wide feedback's queue is already the shortest trip of the tenth of a second it covers
// (a burst shows in the others only): it may move the figure further, and a queue growing towards
// a router's full buffer shows in time.
constexpr double kFeedbackQueueSmoothing = 0.5;
// A queue this much shorter than at the round trip before is draining.
constexpr double kDrainingMs = 10;
// After coming down, the queue needs time to drain before it says anything new.
constexpr uint64_t kDecreaseHoldNs = 1'500'000'000ULL;
// Transport-wide feedback this long silent no longer counts: the reception reports take over.
constexpr uint64_t kTransportFeedbackLapseNs = 2'000'000'000ULL;
// Transport-wide feedback shows within a second whether a cut drains the queue (the encoder takes
// a few tenths of a second to follow it): a cut that was not enough is followed by the next one
// sooner, before the buffer overflows.
constexpr uint64_t kFeedbackDecreaseHoldNs = 1'000'000'000ULL;
// A queue this much shorter than at the last cut, within a few seconds of it, is that cut's
// queue draining: draining at the share the cut took away, it shrinks only a few ms per feedback.
constexpr double kDrainedShare = 0.8;
constexpr uint64_t kCutDrainsWithinNs = 3'000'000'000ULL;

}  // namespace

double SendRateEstimate::through_bps(uint64_t now_ns, double sent_bps, double loss) const {
    return hears_transport_feedback(now_ns) ? received_bps_ : sent_bps * (1.0 - loss);
}

void SendRateEstimate::grow(uint64_t now_ns, double sent_bps) {
    const double elapsed_s = static_cast<double>(now_ns - last_update_ns_) / 1e9;
    double growth = kFastGrowthPerSecond;
    const bool limit_known = capacity_at_ns_ != 0 && now_ns - capacity_at_ns_ < kCapacityMemoryNs;
    // A stream that sends far less than the estimate (a light picture) tests nothing above what it
    // sends. Past the limit the path last showed, the estimate waits for that memory to lapse:
    // climbing on untested ground, it would have the stream step its frame rate and sound up at
    // once, straight into the old limit, and cut again - a freeze every few seconds.
    if (limit_known && estimate_bps_ >= capacity_bps_ && sent_bps < kAppLimitedShare * estimate_bps_) return;
    if (limit_known) {
        const double share = estimate_bps_ / capacity_bps_;
        if (share > kNearCapacityBelow && share < kNearCapacityAbove) {
            growth = kNearCapacityGrowthPerSecond;
        } else if (share > kAroundCapacityBelow && share < kAroundCapacityAbove) {
            growth = kAroundCapacityGrowthPerSecond;
        }
    }
    estimate_bps_ *= std::pow(1.0 + growth, std::min(elapsed_s, 1.0));
}

void SendRateEstimate::come_down(uint64_t now_ns, double below_bps, double factor) {
    if (below_bps > 0) {
        capacity_bps_ = below_bps;
        capacity_at_ns_ = now_ns;
    }
    estimate_bps_ = std::min(estimate_bps_, below_bps > 0 ? below_bps : estimate_bps_) * factor;
    estimate_bps_ = std::clamp(estimate_bps_, kMinBps, kMaxBps);
    last_decrease_ns_ = now_ns;
    queue_at_cut_ms_ = last_sample_ms_;
}

void SendRateEstimate::on_feedback(uint64_t now_ns, uint32_t sent, uint32_t received, double sent_bps) {
    if (window_start_ns_ == 0) window_start_ns_ = now_ns;
    if (last_update_ns_ == 0) last_update_ns_ = now_ns;
    // Right after a cut the reports still count packets sent at the old rate, queued at the
    // bottleneck or in front of our pacer: counted, they would cut again for the same excess and
    // take the stream far below the path. The window starts again once the cut has had its say.
    if (last_decrease_ns_ != 0 && now_ns - last_decrease_ns_ < kDecreaseHoldNs) {
        window_start_ns_ = now_ns;
        window_sent_ = 0;
        window_received_ = 0;
        return;
    }
    window_sent_ += sent;
    window_received_ += std::min(received, sent);
    if (now_ns - window_start_ns_ < kWindowNs || window_sent_ < kWindowPackets) return;

    const double loss = 1.0 - static_cast<double>(window_received_) / static_cast<double>(window_sent_);
    last_loss_ = loss;
    if (loss < kLowLoss) windows_between_marks_ = 0;
    if (loss > kHighLoss) {
        // What got through is about what the path carries; come down well below it, so the queue
        // that built up at the bottleneck drains. Only the round trips of an empty queue teach
        // the path's own round trip: when the stream starts far above the path, the queue is full
        // from the first report on, and a cut that stayed above the limit would leave it standing
        // (and read as the path's) for good. The loss window and the rate sent are a little out
        // of step, so what got through is only roughly known: hence the margin.
        come_down(now_ns, through_bps(now_ns, sent_bps, loss), 0.7);
    } else if (loss >= kLowLoss) {
        // Between the marks: a burst of random loss, or a path a little slower than what is sent
        // whose queue stands full, unseen by the round trips if it was full before the first one
        // (their lowest is then the full queue's). Random loss comes and goes; a full queue's
        // overflow stays, window after window.
        if (++windows_between_marks_ >= kStandingLossWindows && now_ns - last_decrease_ns_ >= kDecreaseHoldNs) {
            come_down(now_ns, through_bps(now_ns, sent_bps, loss), 0.85);
            windows_between_marks_ = 0;
        }
    } else if (queue_ms_ < kQueueLimitMs / 2) {
        grow(now_ns, sent_bps);
    }
    estimate_bps_ = std::clamp(estimate_bps_, kMinBps, kMaxBps);
    last_update_ns_ = now_ns;
    window_start_ns_ = now_ns;
    window_sent_ = 0;
    window_received_ = 0;
}

double SendRateEstimate::RecentLowest::add(uint64_t now_ns, double value) {
    const uint64_t period = now_ns / kBasePeriodNs;
    const int slot = static_cast<int>(period % kSlots);
    if (period_[slot] != period) {
        period_[slot] = period;
        lowest_[slot] = value;
    } else {
        lowest_[slot] = std::min(lowest_[slot], value);
    }
    double lowest = value;
    for (int i = 0; i < kSlots; ++i) {
        if (period_[i] <= period && period - period_[i] < kSlots) lowest = std::min(lowest, lowest_[i]);
    }
    return lowest;
}

bool SendRateEstimate::hears_transport_feedback(uint64_t now_ns) const {
    return last_transport_feedback_ns_ != 0 && now_ns - last_transport_feedback_ns_ < kTransportFeedbackLapseNs;
}

void SendRateEstimate::on_round_trip(uint64_t now_ns, uint64_t rtt_ns, double sent_bps) {
    rtt_ms_ = static_cast<double>(rtt_ns) / 1e6;
    // The receiver's transport-wide feedback shows the queue sooner and finer.
    if (hears_transport_feedback(now_ns)) return;
    const double base = base_rtt_.add(now_ns, rtt_ms_);
    // A queue stays; a late report (a busy receiver, a busy thread of ours) comes alone. The
    // lowest of the last few round trips sees the one and not the other.
    recent_rtt_ms_[next_recent_ % kRecentRtts] = rtt_ms_;
    ++next_recent_;
    double recent = rtt_ms_;
    for (size_t i = 0; i < std::min<size_t>(next_recent_, kRecentRtts); ++i)
        recent = std::min(recent, recent_rtt_ms_[i]);
    on_queue(now_ns, recent - base, sent_bps, sent_bps);
}

void SendRateEstimate::on_transport_feedback(uint64_t now_ns, double trip_ms, double received_bps, double sent_bps) {
    last_transport_feedback_ns_ = now_ns;
    received_bps_ = received_bps;
    // The feedback's shortest trip: a burst that queues for a moment shows in its longer trips
    // only, a queue that stands in every one.
    on_queue(now_ns, trip_ms - base_trip_.add(now_ns, trip_ms), received_bps, sent_bps);
}

void SendRateEstimate::on_queue(uint64_t now_ns, double sample, double through_bps, double sent_bps) {
    const double smoothing = hears_transport_feedback(now_ns) ? kFeedbackQueueSmoothing : kQueueSmoothing;
    queue_ms_ = have_queue_ ? queue_ms_ + smoothing * (sample - queue_ms_) : sample;
    have_queue_ = true;
    const double previous_sample = last_sample_ms_;
    last_sample_ms_ = sample;
    if (queue_ms_ > kQueueLimitMs) {
        // The path holds back part of what is sent: what it carries lies below that. A long queue
        // needs a deeper cut to drain in time. The smoothed figure lags: once the last measures
        // show the queue drained or draining, what is sent is already below the limit, and a cut
        // would only starve the stream further (and teach a limit far too low).
        const bool feedback = hears_transport_feedback(now_ns);
        const bool cut_draining = last_decrease_ns_ != 0 && now_ns - last_decrease_ns_ < kCutDrainsWithinNs &&
                                  sample < kDrainedShare * queue_at_cut_ms_;
        const bool draining = sample + kDrainingMs < previous_sample || cut_draining;
        const uint64_t hold = feedback ? kFeedbackDecreaseHoldNs : kDecreaseHoldNs;
        if (sample > kQueueLimitMs && !draining && now_ns - last_decrease_ns_ >= hold && through_bps >= kMinBps) {
            come_down(now_ns, through_bps, queue_ms_ > 2 * kQueueLimitMs ? 0.7 : 0.85);
        }
    } else if (queue_ms_ < kQueueLimitMs / 2 && last_loss_ < kLowLoss) {
        grow(now_ns, sent_bps);
        estimate_bps_ = std::clamp(estimate_bps_, kMinBps, kMaxBps);
    }
    last_update_ns_ = now_ns;
}

void SendRateMeter::on_sent(size_t bytes, uint64_t now_ns) {
    if (first_ns_ == 0) first_ns_ = now_ns;
    const uint64_t period = now_ns / kSlotNs;
    const int slot = static_cast<int>(period % kSlots);
    if (slot_of_[slot] != period) {
        slot_of_[slot] = period;
        bytes_[slot] = 0;
    }
    bytes_[slot] += bytes;
}

double SendRateMeter::bps(uint64_t now_ns) const {
    const uint64_t period = now_ns / kSlotNs;
    uint64_t total = 0;
    for (int i = 0; i < kSlots; ++i) {
        // The current (partial) period and the nine full ones before it.
        if (slot_of_[i] + kSlots > period && slot_of_[i] <= period) total += bytes_[i];
    }
    double seconds = static_cast<double>(kSlots - 1) * 0.1 + static_cast<double>(now_ns % kSlotNs) / 1e9;
    // A meter that began less than a window ago measures over the time it has.
    if (first_ns_ != 0 && now_ns > first_ns_) {
        seconds = std::min(seconds, std::max(0.1, static_cast<double>(now_ns - first_ns_) / 1e9));
    }
    return static_cast<double>(total) * 8.0 / seconds;
}

double Pacer::burst_bytes(double rate_bps) { return std::max(rate_bps / 8.0 * 0.040, 8.0 * 1500.0); }

void Pacer::refill(uint64_t now_ns, double rate_bps) {
    const double burst = burst_bytes(rate_bps);
    if (!started_) {
        started_ = true;
        tokens_ = burst;
    } else if (now_ns > last_ns_) {
        tokens_ = std::min(burst, tokens_ + rate_bps / 8.0 * static_cast<double>(now_ns - last_ns_) / 1e9);
    }
    last_ns_ = std::max(last_ns_, now_ns);
}

uint64_t Pacer::wait_ns(size_t bytes, uint64_t now_ns, double rate_bps) {
    refill(now_ns, rate_bps);
    const double missing = static_cast<double>(bytes) - tokens_;
    if (missing <= 0 || rate_bps <= 0) return 0;
    return static_cast<uint64_t>(std::ceil(missing * 8.0 / rate_bps * 1e9));
}

void Pacer::on_sent(size_t bytes, uint64_t now_ns, double rate_bps) {
    refill(now_ns, rate_bps);
    tokens_ -= static_cast<double>(bytes);  // may go below zero: the next packet waits the longer
}

}  // namespace orvel::rtc
