/*
 * Checks the per-second stream statistics and the media epoch kept beside them. Writers add to
 * counters and fold values in through atomic_max and atomic_min; take_second hands out the totals
 * and puts the counters back to their starting values. The epoch follows another rule: the first
 * epoch_for call fixes it, and later calls get that value back.
 */
#include "webrtc_pub/stream_counters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace orvel::webrtc_pub;

TEST(StreamCounters, StartAtTheirInitialValuesAndResetToThem) {
    StreamCounters c;
    auto first = c.take_second();
    EXPECT_EQ(first.video_gap_us_min, kNoGapYet);
    EXPECT_EQ(first.video_units, 0u);

    c.video_units += 3;
    c.video_bytes += 3000;
    atomic_max(c.video_unit_bytes_max, 1200);
    atomic_min(c.video_gap_us_min, 16666);
    atomic_max(c.video_gap_us_max, 20000);
    c.audio_packets += 50;
    atomic_max(c.audio_gap_us_max, 21000);
    c.media_epoch_ns = 77;
    auto s = c.take_second();
    EXPECT_EQ(s.video_units, 3u);
    EXPECT_EQ(s.video_bytes, 3000u);
    EXPECT_EQ(s.video_unit_bytes_max, 1200u);
    EXPECT_EQ(s.video_gap_us_min, 16666u);
    EXPECT_EQ(s.video_gap_us_max, 20000u);
    EXPECT_EQ(s.audio_packets, 50u);
    EXPECT_EQ(s.audio_gap_us_max, 21000u);

    auto after = c.take_second();
    EXPECT_EQ(after.video_units, 0u);
    // The minimum goes back to kNoGapYet and not to 0, since no unsigned gap could ever be smaller
    // than 0.
    EXPECT_EQ(after.video_gap_us_min, kNoGapYet);
    EXPECT_EQ(after.video_gap_us_max, 0u);
    EXPECT_EQ(c.media_epoch_ns.load(), 77u) << "the epoch survives the per-second reset";
}

TEST(StreamCounters, MaximaAndMinimaHoldUnderConcurrentWriters) {
    StreamCounters c;
    std::vector<std::thread> writers;
    for (uint64_t t = 0; t < 4; ++t) {
        writers.emplace_back([&c, t] {
            for (uint64_t i = 1; i <= 20000; ++i) {
                // The four threads write interleaved, distinct values from 4 (i=1, t=0) to 80003
                // (i=20000, t=3), so a compare and store that were not one atomic step could lose
                // an extreme.
                const uint64_t v = i * 4 + t;
                atomic_max(c.video_write_us_max, v);
                atomic_min(c.video_gap_us_min, v);
                c.video_units.fetch_add(1);
            }
        });
    }
    for (auto& w : writers) w.join();
    auto s = c.take_second();
    EXPECT_EQ(s.video_write_us_max, 20000u * 4 + 3);
    EXPECT_EQ(s.video_gap_us_min, 4u);
    EXPECT_EQ(s.video_units, 80000u);
}

TEST(StreamCounters, FirstDrainSetsTheEpochForBoth) {
    StreamCounters c;
    EXPECT_EQ(c.epoch_for(5000), 5000u);
    EXPECT_EQ(c.epoch_for(4000), 5000u) << "a later first item reads the stored epoch";
    EXPECT_EQ(c.epoch_for(9000), 5000u);

    // Racing first items: exactly one value wins and both see it.
    for (int round = 0; round < 200; ++round) {
        // The epoch is fixed once per object, so each round needs fresh counters to race again.
        // The joins must come before the comparison, because the two results are plain variables.
        StreamCounters r;
        uint64_t seen_video = 0, seen_audio = 0;
        std::thread v([&] { seen_video = r.epoch_for(111); });
        std::thread a([&] { seen_audio = r.epoch_for(222); });
        v.join();
        a.join();
        EXPECT_EQ(seen_video, seen_audio);
        EXPECT_TRUE(seen_video == 111 || seen_video == 222);
    }
}
