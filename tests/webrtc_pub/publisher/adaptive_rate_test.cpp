// What a stream sends for a given estimate of the path, and how it steps back up.
#include "webrtc_pub/adaptive_rate.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvel::webrtc_pub {
namespace {

// The Standard preset at 1080p60: 8 Mbit/s of video and 256 kbit/s of Opus to start with.
AdaptiveRate standard() { return AdaptiveRate(8000, 60, 1920, 1080, 256000); }

TEST(AdaptiveRate, FollowsTheEstimateBetweenTheFloorAndTheStartBitrate) {
    struct Case {
        const char* path;
        double estimate_bps;
        uint32_t min_kbps, max_kbps;
        uint32_t fps;
        int32_t opus_bps;
        bool at_floor;
        bool below_floor;
    };
    const Case cases[] = {
        {"no limit: the preset, never above", 100e6, 8000, 8000, 60, 256000, false, false},
        {"4 Mbit/s", 4e6, 3300, 3500, 60, 256000, false, false},
        {"1.2 Mbit/s: the audio steps down, the frame rate halves", 1.2e6, 900, 1000, 30, 128000, false, false},
        {"700 kbit/s: the audio at 64 kbit/s stereo, 30 fps", 0.7e6, 550, 600, 30, 64000, false, false},
        {"400 kbit/s", 0.4e6, 290, 310, 15, 64000, false, false},
        {"180 kbit/s: just above the floor, at 15 fps", 0.18e6, 100, 102, 15, 64000, false, false},
        {"150 kbit/s: the floor does not fit", 0.15e6, 100, 100, 15, 64000, true, true},
        {"nothing at all", 0, 100, 100, 15, 64000, true, true},
    };
    for (const Case& c : cases) {
        AdaptiveRate rate = standard();
        const RatePlan& plan = rate.on_estimate(c.estimate_bps);
        EXPECT_GE(plan.video_kbps, c.min_kbps) << c.path;
        EXPECT_LE(plan.video_kbps, c.max_kbps) << c.path;
        EXPECT_EQ(plan.fps, c.fps) << c.path;
        EXPECT_EQ(plan.opus_bps, c.opus_bps) << c.path;
        EXPECT_EQ(plan.at_floor, c.at_floor) << c.path;
        EXPECT_EQ(plan.below_floor, c.below_floor) << c.path;
    }
}

TEST(AdaptiveRate, StepsBackUpOnlyWithAMarginAndAllTheWay) {
    AdaptiveRate rate = standard();
    struct Step {
        double estimate_bps;
        uint32_t fps;
        int32_t opus_bps;
    };
    const std::vector<Step> steps = {
        {0.5e6, 20, 64000},                         // down
        {0.7e6, 20, 64000},                         // 30 fps would fit, but not with the margin
        {0.8e6, 30, 64000},                         // now it does
        {1.2e6, 30, 64000},                         // the audio's next step (below 1.5 Mbit/s) wants 1.25 Mbit/s
        {1.3e6, 30, 128000},                        // there it is; 60 fps would just fit, not with the margin
        {1.05e6, 30, 128000},                       // the audio holds its step: 64 kbit/s only below 1 Mbit/s
        {1.6e6, 60, 128000},                        // now with the margin; audio still below 1.5 Mbit/s * margin
        {1.9e6, 60, 256000},  {1.4e6, 60, 128000},  // down again at once
        {100e6, 60, 256000},                        // the path is free: everything back
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const RatePlan& plan = rate.on_estimate(steps[i].estimate_bps);
        EXPECT_EQ(plan.fps, steps[i].fps) << "step " << i;
        EXPECT_EQ(plan.opus_bps, steps[i].opus_bps) << "step " << i;
    }
    EXPECT_EQ(rate.plan().video_kbps, 8000u);
}

TEST(AdaptiveRate, AStreamAlreadyAtItsLowestRateOrBelowTheFloorKeepsWhatItHas) {
    // A 15 fps stream has no lower rate; a 25 fps one none either (12.5 would be below 15).
    for (uint32_t fps : {15u, 25u}) {
        AdaptiveRate rate(2000, fps, 1280, 720, 256000);
        EXPECT_EQ(rate.on_estimate(0).fps, fps);
        EXPECT_TRUE(rate.plan().at_floor);
    }
    AdaptiveRate tiny(50, 60, 640, 360, 64000);  // a start below the floor is raised to it
    EXPECT_EQ(tiny.on_estimate(100e6).video_kbps, 100u);
    EXPECT_EQ(tiny.plan().opus_bps, 64000);
}

}  // namespace
}  // namespace orvel::webrtc_pub
