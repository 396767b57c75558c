// The send-rate estimate and the pacer, fed reports and packets on a made-up clock.
#include <gtest/gtest.h>

#include <cstdint>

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
}

}  // namespace
