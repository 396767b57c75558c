// The send-rate estimate and the pacer, fed reports, round trips and packets on a made-up clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "webrtc_pub/rtc/send_rate.h"

namespace {

using orvel::rtc::Pacer;
using orvel::rtc::SendRateEstimate;

constexpr uint64_t kSecond = 1'000'000'000ULL;

// Feeds one report of 100 packets every 100 ms for `seconds`, `lost` of each 100 missing, while
// the connection sends `sent_bps`; returns the clock after.
uint64_t feed(SendRateEstimate& e, uint64_t now, double seconds, uint32_t lost, double sent_bps) {
    for (int i = 0; i < static_cast<int>(seconds * 10); ++i) {
        now += kSecond / 10;
        e.on_feedback(now, 100, 100 - lost, sent_bps);
    }
    return now;
}

TEST(SendRateEstimate, OnlyASteadyHeavyLossBringsItDownAndItClimbsBackWhenTheLossEnds) {
    struct Case {
        const char* path;
        uint32_t lost_per_100;
        bool limits;
    };
    for (const Case c : {Case{"sound path", 0, false}, Case{"random loss as feedback shows it", 12, false},
                         Case{"link at half the media rate", 50, true}}) {
        SendRateEstimate e;
        uint64_t now = feed(e, kSecond, 5, c.lost_per_100, 2e6);
        EXPECT_EQ(e.bitrate_bps() < 2e6, c.limits) << c.path << ": " << e.bitrate_bps();
        if (c.limits) {
            EXPECT_LE(e.bitrate_bps(), 1e6) << "below what got through";
        }
        // The loss ends (the link is fast again): the estimate climbs past what is sent.
        now = feed(e, now, 40, 0, 1.5e6);
        EXPECT_GT(e.bitrate_bps(), 2e6) << c.path;
    }
}

TEST(SendRateEstimate, StaysWithinItsBoundsAndIgnoresReportsThatClaimMoreThanWasSent) {
    SendRateEstimate e;
    uint64_t now = kSecond;
    for (int i = 0; i < 100; ++i) e.on_feedback(now += kSecond / 10, 100, 10, 5e4);
    EXPECT_EQ(e.bitrate_bps(), SendRateEstimate::kMinBps);
    SendRateEstimate f;
    for (int i = 0; i < 100; ++i) f.on_feedback(now += kSecond / 10, 10, 50, 1e6);
    EXPECT_EQ(f.bitrate_bps(), SendRateEstimate::kStartBps);
    EXPECT_EQ(f.last_loss(), 0);
}

// A sender that follows the estimate through a link of `capacity_bps` with a router buffer of
// `buffer_ms`: reports every 100 ms (loss), a round trip every 200 ms (40 ms plus the queue), as a
// browser answers our sender reports. The media wants `demand_bps`; the link may also lose `random_loss` at random
// and jitter the round trip by up to +- `jitter_ms`.
struct Path {
    double capacity_bps = 100e6;
    double demand_bps = 8e6;
    double random_loss = 0;
    double jitter_ms = 0;
    double buffer_ms = 200;
    // Every fourth round trip comes this much late (a busy receiver answering late), alone.
    double late_report_ms = 0;
    // The receiver also sends transport-wide feedback every 100 ms: each packet's trip (20 ms plus
    // the queue, jittered) and what arrived.
    bool transport_feedback = false;
};

struct Trace {
    double min_bps = 1e18;              // the lowest estimate seen
    double last_bps = 0;                // at the end
    double mean_last_10s_bps = 0;       // over the last ten seconds
    bool fell_before_any_loss = false;  // came below the demand before the buffer overflowed once
    int deep_cuts_last_30s = 0;         // drops of a quarter or more at once, once it had settled
    uint64_t now = 0;
    double queue_bits = 0;
};

void simulate(SendRateEstimate& e, const Path& path, double seconds, Trace& run, uint32_t seed = 1) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const uint64_t step = kSecond / 10;
    const int steps = static_cast<int>(seconds * 10);
    bool lost_any = false;
    double sum_last = 0;
    int n_last = 0;
    for (int i = 0; i < steps; ++i) {
        run.now += step;
        const double sent_bps = std::min(e.bitrate_bps(), path.demand_bps);
        const double sent_bits = sent_bps / 10;
        const double queue_before_ms = run.queue_bits / path.capacity_bps * 1000;
        run.queue_bits += sent_bits - path.capacity_bps / 10;
        double overflow = 0;
        const double buffer_bits = path.capacity_bps * path.buffer_ms / 1000;
        if (run.queue_bits > buffer_bits) {
            overflow = run.queue_bits - buffer_bits;
            run.queue_bits = buffer_bits;
        }
        run.queue_bits = std::max(0.0, run.queue_bits);
        const auto packets = std::max<uint32_t>(1, static_cast<uint32_t>(sent_bits / 8 / 1200));
        uint32_t lost = static_cast<uint32_t>(packets * std::min(1.0, overflow / sent_bits));
        if (lost > 0) lost_any = true;
        uint32_t lost_at_random = 0;
        for (uint32_t k = lost; k < packets; ++k) {
            if (unit(random) < path.random_loss) ++lost_at_random;
        }
        lost += lost_at_random;
        e.on_feedback(run.now, packets, packets - lost, sent_bps);
        if (path.transport_feedback) {
            // The shortest trip of the 100 ms: the queue's at its start.
            const double trip_ms = 20 + queue_before_ms + unit(random) * path.jitter_ms;
            const double received_bps =
                std::min(sent_bps, path.capacity_bps) * (1.0 - static_cast<double>(lost_at_random) / packets);
            e.on_transport_feedback(run.now, trip_ms, received_bps, sent_bps);
        }
        if (i % 2 == 1) {
            const double queue_ms = run.queue_bits / path.capacity_bps * 1000;
            double jitter = (unit(random) * 2 - 1) * path.jitter_ms;
            if (i % 8 == 7) jitter += path.late_report_ms;
            e.on_round_trip(run.now, static_cast<uint64_t>((40 + queue_ms + jitter) * 1e6), sent_bps);
        }
        const double bps = e.bitrate_bps();
        if (i >= steps - 300 && bps < 0.75 * run.last_bps) ++run.deep_cuts_last_30s;
        if (bps < path.demand_bps && !lost_any && run.min_bps >= path.demand_bps) run.fell_before_any_loss = true;
        run.min_bps = std::min(run.min_bps, bps);
        run.last_bps = bps;
        if (i >= steps - 100) {
            sum_last += std::min(bps, path.demand_bps);
            ++n_last;
        }
    }
    run.mean_last_10s_bps = n_last ? sum_last / n_last : 0;
}

TEST(SendRateEstimate, AQueuingPathBringsItDownBeforeLossAndRandomRepairedLossDoesNot) {
    struct Case {
        const char* path;
        Path p;
        bool comes_down;
        bool before_loss;  // the buffer is deep enough for the queue to show before it overflows
        // So it is with transport-wide feedback, which shows the queue ten times a second.
        bool before_loss_with_feedback = false;
    };
    const Case cases[] = {
        {"sound path", {}, false, false},
        {"5 % random loss, 30 +- 15 ms each way", {.random_loss = 0.05, .jitter_ms = 30}, false, false},
        {"reports that come 400 ms late now and then", {.late_report_ms = 400}, false, false},
        {"a link a little slower than the media, 500 ms of buffer",
         {.capacity_bps = 6.5e6, .buffer_ms = 500},
         true,
         true},
        {"a link a little slower than the media, 200 ms of buffer", {.capacity_bps = 6.5e6}, true, false, true},
        {"a 4 Mbit/s link", {.capacity_bps = 4e6}, true, false},
        {"a 1 Mbit/s link", {.capacity_bps = 1e6}, true, false},
        {"a 2 Mbit/s link with jitter", {.capacity_bps = 2e6, .jitter_ms = 30}, true, false},
        {"a 300 kbit/s link under a 2.5 Mbit/s stream", {.capacity_bps = 300e3, .demand_bps = 2.5e6}, true, false},
    };
    for (const Case& c : cases) {
        for (bool feedback : {false, true}) {
            Path p = c.p;
            p.transport_feedback = feedback;
            const std::string path = std::string(c.path) + (feedback ? ", transport-wide feedback" : ", reports only");
            for (uint32_t seed : {1u, 2u, 3u}) {
                SendRateEstimate e;
                Trace run;
                run.now = 10 * kSecond;
                simulate(e, p, 60, run, seed);
                if (!c.comes_down) {
                    EXPECT_GE(run.min_bps, p.demand_bps) << path << " seed " << seed;
                    continue;
                }
                if (c.before_loss || (feedback && c.before_loss_with_feedback)) {
                    EXPECT_TRUE(run.fell_before_any_loss) << path << ": the queue, not the loss, must show the limit";
                }
                // It settles near what the link carries: most of it used, not much more asked.
                EXPECT_GE(run.mean_last_10s_bps, 0.6 * p.capacity_bps) << path << " seed " << seed;
                EXPECT_LE(run.mean_last_10s_bps, 1.1 * p.capacity_bps) << path << " seed " << seed;
                // Settled, it stays under the limit: no sawtooth of deep cuts back into the queue.
                EXPECT_LE(run.deep_cuts_last_30s, 1) << path << " seed " << seed;
            }
        }
    }
}

TEST(SendRateEstimate, ClimbsBackSoonAfterTheLinkWidens) {
    // A 200 ms buffer fills within a second at a 2 or 4 times too fast sender: these come down on
    // loss and queue together. Back up it comes in the time given.
    struct Case {
        double narrow_bps;
        double seconds_back;
    };
    for (const Case c : {Case{2e6, 15}, Case{1e6, 20}}) {
        const double narrow = c.narrow_bps;
        SendRateEstimate e;
        Trace run;
        run.now = 10 * kSecond;
        simulate(e, {.capacity_bps = narrow}, 20, run);
        ASSERT_LT(run.last_bps, 8e6);
        Trace after = run;
        after.min_bps = 1e18;
        // The cap lifts: within 15 s the stream may send all it wants again.
        simulate(e, {.capacity_bps = 100e6}, c.seconds_back, after);
        EXPECT_GE(after.last_bps, 8e6) << "from " << narrow / 1e6 << " Mbit/s";
    }
}

TEST(SendRateEstimate, ALightStreamDoesNotPushItPastTheLastLimitUntilThatIsOld) {
    SendRateEstimate e;
    uint64_t now = 10 * kSecond;
    auto round_trips = [&](double seconds, double queue_ms, double sent_bps) {
        for (int i = 0; i < static_cast<int>(seconds * 4); ++i) {
            now += kSecond / 4;
            e.on_round_trip(now, static_cast<uint64_t>((40 + queue_ms) * 1e6), sent_bps);
        }
    };
    round_trips(2, 0, 1e6);
    round_trips(1, 150, 1e6);  // sending 1 Mbit/s builds a queue: the path's limit
    const double cut = e.bitrate_bps();
    ASSERT_LT(cut, 1e6);
    // The picture turns light: it sends 400 kbit/s. Nothing it sends tests the path above the
    // limit just found, so the estimate climbs back to that limit and stays there.
    double highest = 0;
    for (int s = 0; s < 18; ++s) {
        round_trips(1, 0, 0.4e6);
        highest = std::max(highest, e.bitrate_bps());
    }
    EXPECT_GT(highest, cut);
    EXPECT_LE(highest, 1.1e6);
    // Once that limit is long past, it climbs again (the path may have widened meanwhile).
    round_trips(10, 0, 0.4e6);
    EXPECT_GT(e.bitrate_bps(), 2e6);
}

TEST(Pacer, LetsABurstThroughThenSpreadsPacketsAtTheRate) {
    Pacer p;
    const double rate = 1e6;  // 125 000 bytes a second: the burst is 40 ms of it, 5000 bytes, or 8 packets
    uint64_t now = kSecond;
    int at_once = 0;
    while (p.wait_ns(1200, now, rate) == 0 && at_once < 100) {
        p.on_sent(1200, now, rate);
        ++at_once;
    }
    EXPECT_EQ(at_once, 10);  // 12 000 bytes: never less than eight full packets' worth
    // From then on, one 1200-byte packet each 9.6 ms.
    const uint64_t wait = p.wait_ns(1200, now, rate);
    EXPECT_GT(wait, 0u);
    EXPECT_LE(wait, 9'600'000u);
    now += 100'000'000;  // 100 ms later: ten packets' worth again, at most the burst
    int after = 0;
    while (p.wait_ns(1200, now, rate) == 0 && after < 100) {
        p.on_sent(1200, now, rate);
        ++after;
    }
    EXPECT_EQ(after, 10);
    // A packet that had to go early (a closing connection) leaves a debt the next one waits for,
    // rather than a fresh burst.
    p.on_sent(1200, now, rate);
    EXPECT_GT(p.wait_ns(1200, now, rate), 9'600'000u);
}

}  // namespace
