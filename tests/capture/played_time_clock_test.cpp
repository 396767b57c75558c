// The arithmetic that dates recorded sound by when it was played: the server's figures for the
// recording's path, and the stamp that follows them without passing their jitter on.
#include "capture/pulse/played_time_clock.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kNow = 1'000'000 * kMs;  // any time well after the clock's start
constexpr size_t k10ms = 480;               // frames in a 10 ms packet

TEST(PlayedAge, FromWhatWaitsAndWhatTheServerReports) {
    struct Case {
        const char* name;
        size_t queued_frames;
        bool reported;
        ServerTiming timing;
        int64_t expected_ns;
    };
    const Case cases[] = {
        {"no report yet: only what waits on our side", 480, false, {}, 10'000'000},
        {"a report with nothing in the way", 480, true, {}, 10'000'000},
        {"a monitor: the output still holds 40 ms, so the sound plays in 30 ms",
         480,
         true,
         {0, 40'000, 0},
         -30'000'000},
        {"a monitor whose output holds less than what waits", 960, true, {0, 5'000, 0}, 15'000'000},
        {"a device source: what it holds and the transport are older still", 480, true, {7'000, 0, 500}, 17'500'000},
        {"everything at once", 0, true, {2'000, 90'000, 1'000}, -87'000'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(played_age_ns(c.queued_frames, c.reported ? &c.timing : nullptr), c.expected_ns) << c.name;
    }
}

TEST(PlayedTimeClock, FirstPacketIsTheMeasuredTimeEvenInTheFuture) {
    PlayedTimeClock played_ago;
    EXPECT_EQ(played_ago.stamp(kNow, 12 * kMs, k10ms, false), kNow - 12 * kMs);
    // The sound still waits in the output: its stamp lies after the reading.
    PlayedTimeClock plays_later;
    EXPECT_EQ(plays_later.stamp(kNow, -35 * static_cast<int64_t>(kMs), k10ms, false), kNow + 35 * kMs);
}

TEST(PlayedTimeClock, SteadyFlowContinuesAndOnlyFollowsSlowly) {
    PlayedTimeClock clock;
    const int64_t latency = -30 * static_cast<int64_t>(kMs);
    uint64_t stamp = clock.stamp(kNow, latency, k10ms, false);
    // Wake-ups 3 ms late and early by turns, with the server's figure unchanged: the stamps
    // still step by 10 ms, give or take a sixteenth of the jitter.
    for (int i = 1; i <= 20; ++i) {
        const int64_t jitter = (i % 2 ? 3 : -3) * static_cast<int64_t>(kMs);
        const uint64_t read_at = kNow + static_cast<uint64_t>(i) * 10 * kMs + static_cast<uint64_t>(jitter);
        const uint64_t next = clock.stamp(read_at, latency, k10ms, false);
        EXPECT_NEAR(static_cast<double>(next - stamp), 10.0 * kMs, 0.25 * kMs) << i;
        stamp = next;
    }
}

TEST(PlayedTimeClock, LatencyChangeIsFollowedASixteenthAPacket) {
    PlayedTimeClock clock;
    ASSERT_EQ(clock.stamp(kNow, -30 * static_cast<int64_t>(kMs), k10ms, false), kNow + 30 * kMs);
    // The output now holds 16 ms more: the next packet moves 1 ms toward it.
    EXPECT_EQ(clock.stamp(kNow + 10 * kMs, -46 * static_cast<int64_t>(kMs), k10ms, false), kNow + 41 * kMs);
}

TEST(PlayedTimeClock, BreaksAndFarMeasurementsStartAfresh) {
    struct Case {
        const char* name;
        int64_t second_age_ns;
        bool discontinuity;
        uint64_t expected;
    };
    // The second packet is read 10 ms after the first; the first was played 5 ms before its read.
    const Case cases[] = {
        {"continuing", 5 * static_cast<int64_t>(kMs), false, kNow + 5 * kMs},
        {"measured 40 ms later than the flow: a sixteenth of it", -35 * static_cast<int64_t>(kMs), false,
         kNow + 7'500'000},
        {"an overflow lost sound", 5 * static_cast<int64_t>(kMs), true, kNow + 5 * kMs},
        {"an overflow and the output's latency changed", -20 * static_cast<int64_t>(kMs), true, kNow + 30 * kMs},
        {"measured 60 ms later than the flow", -55 * static_cast<int64_t>(kMs), false, kNow + 65 * kMs},
        {"measured 60 ms earlier than the flow", 65 * static_cast<int64_t>(kMs), false, kNow - 55 * kMs},
    };
    for (const auto& c : cases) {
        PlayedTimeClock clock;
        ASSERT_EQ(clock.stamp(kNow, 5 * static_cast<int64_t>(kMs), k10ms, false), kNow - 5 * kMs);
        EXPECT_EQ(clock.stamp(kNow + 10 * kMs, c.second_age_ns, k10ms, c.discontinuity), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace orvel
