#include "encoder/h264_level.h"

#include <array>
#include <cstdint>

namespace orvel {

namespace {

// Table A-1 of ITU-T H.264 from level 3.1, the lowest one offered, upwards.
struct LevelLimits {
    uint8_t level_idc;
    std::string_view name;
    uint64_t max_macroblocks_per_second;
    uint32_t max_frame_macroblocks;
    uint32_t max_bitrate_kbps;  // Baseline/Main, video coding layer
};

constexpr std::array<LevelLimits, 11> kLevels{{
    {31, "3.1", 108000, 3600, 14000},
    {32, "3.2", 216000, 5120, 20000},
    {40, "4.0", 245760, 8192, 20000},
    {41, "4.1", 245760, 8192, 50000},
    {42, "4.2", 522240, 8704, 50000},
    {50, "5.0", 589824, 22080, 135000},
    {51, "5.1", 983040, 36864, 240000},
    {52, "5.2", 2073600, 36864, 240000},
    {60, "6.0", 4177920, 139264, 240000},
    {61, "6.1", 8355840, 139264, 480000},
    {62, "6.2", 16711680, 139264, 800000},
}};

uint32_t macroblocks(uint32_t pixels) { return (pixels + 15) / 16; }

bool fits(const LevelLimits& level, uint32_t width_mbs, uint32_t height_mbs, uint32_t fps, uint32_t bitrate_kbps) {
    const uint64_t frame = uint64_t{width_mbs} * height_mbs;
    // Neither side may exceed sqrt(8 × MaxFS) macroblocks (A.3.1 f and g): a level's frame size
    // is not meant for a picture only one macroblock high.
    const uint64_t side_limit_squared = uint64_t{8} * level.max_frame_macroblocks;
    return frame <= level.max_frame_macroblocks && frame * fps <= level.max_macroblocks_per_second &&
           uint64_t{width_mbs} * width_mbs <= side_limit_squared &&
           uint64_t{height_mbs} * height_mbs <= side_limit_squared && bitrate_kbps <= level.max_bitrate_kbps;
}

}  // namespace

uint8_t h264_level_idc(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps) {
    const uint32_t width_mbs = macroblocks(width);
    const uint32_t height_mbs = macroblocks(height);
    for (const auto& level : kLevels) {
        if (fits(level, width_mbs, height_mbs, fps, bitrate_kbps)) return level.level_idc;
    }
    return kLevels.back().level_idc;
}

std::string_view h264_level_name(uint8_t level_idc) {
    for (const auto& level : kLevels) {
        if (level.level_idc == level_idc) return level.name;
    }
    return "unknown";
}

}  // namespace orvel
