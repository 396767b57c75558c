// The level table: which H.264 level a picture size, frame rate and bitrate need.
#include "encoder/h264_level.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace orvel {
namespace {

TEST(H264Level, TheLowestLevelWhoseLimitsHoldTheStreamFromThreePointOneUp) {
    struct Case {
        const char* name;
        uint32_t width, height, fps, kbps;
        uint8_t level;
    };
    const Case cases[] = {
        // Below 3.1 nothing is gained: the form every stack offers by default stays.
        {"small picture", 640, 360, 60, 2500, 31},
        {"720p30 fills 3.1 exactly", 1280, 720, 30, 8000, 31},
        {"720p30 just over 3.1's bitrate", 1280, 720, 30, 14001, 32},
        {"p540 preset", 960, 540, 60, 2500, 32},
        {"720p60 fills 3.2 exactly", 1280, 720, 60, 20000, 32},
        {"1080p30", 1920, 1080, 30, 8000, 40},
        {"1080p30 over 4.0's bitrate", 1920, 1080, 30, 25000, 41},
        {"p1080 preset", 1920, 1080, 60, 8000, 42},
        // 1366 is 85.4 macroblocks wide: a partial macroblock counts whole (86 x 48 x 60 > 245 760).
        {"partial macroblocks count", 1366, 768, 60, 8000, 42},
        {"1080p120", 1920, 1080, 120, 8000, 51},
        {"p1296 preset", 2304, 1296, 60, 12000, 51},
        {"2160p30", 3840, 2160, 30, 20000, 51},
        {"p2160 preset", 3840, 2160, 60, 20000, 52},
        {"ultra-wide 1440p60", 3440, 1440, 60, 20000, 52},
        // 512 macroblocks high fits 3.1's frame size but not its longest side, sqrt(8 x 3600).
        {"a one-macroblock strip", 16, 8192, 60, 2500, 51},
        {"beyond every level", 16384, 16384, 60, 20000, 62},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(h264_level_idc(c.width, c.height, c.fps, c.kbps), c.level) << c.name;
    }
}

TEST(H264Level, NamesReadAsTheStandardWritesThem) {
    EXPECT_EQ(h264_level_name(31), "3.1");
    EXPECT_EQ(h264_level_name(42), "4.2");
    EXPECT_EQ(h264_level_name(62), "6.2");
    EXPECT_EQ(h264_level_name(43), "unknown");
}

}  // namespace
}  // namespace orvel
