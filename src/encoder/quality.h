// Quality presets: the four choices a user has before going live, and the rule that fits a
// monitor into a preset's picture size. A preset fixes only the largest output picture and the
// video bitrate a stream starts with; frame rate, keyframe interval and audio are the same for all.
#pragma once

#include "core/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvel {

// The order is the index into the preset tables below.
enum class Quality : uint8_t { p540 = 0, p1080 = 1, p1296 = 2, p2160 = 3 };

inline constexpr std::array<Quality, 4> kAllQualities = {Quality::p540, Quality::p1080, Quality::p1296, Quality::p2160};

// Serialized names: exact, lower case, no other spelling is accepted.
inline constexpr std::array<std::string_view, 4> kQualityNames = {"p540", "p1080", "p1296", "p2160"};

// Three parallel tables indexed by the variant. The long edge is handed on as the target width and
// the nominal height as the target height.
inline constexpr std::array<uint32_t, 4> kPresetLongEdge = {960, 1920, 2304, 3840};
inline constexpr std::array<uint32_t, 4> kPresetNominalHeight = {540, 1080, 1296, 2160};
inline constexpr std::array<uint32_t, 4> kPresetBitrateKbps = {2500, 8000, 12000, 20000};

// Independent of the preset.
inline constexpr uint32_t kFps = 60;
inline constexpr uint32_t kGopLength = kFps;  // one keyframe a second
inline constexpr uint32_t kMinVideoBitrateKbps = 100;
inline constexpr int32_t kOpusBitrate = 256000;

struct PresetSize {
    uint32_t width;
    uint32_t height;
    friend bool operator==(const PresetSize&, const PresetSize&) = default;
};

struct OutputSize {
    int32_t width;
    int32_t height;
    friend bool operator==(const OutputSize&, const OutputSize&) = default;
};

constexpr size_t quality_index(Quality q) { return static_cast<size_t>(q); }

// (target width, target height) = (long edge, nominal height).
constexpr PresetSize preset_target_size(Quality q) {
    return {kPresetLongEdge[quality_index(q)], kPresetNominalHeight[quality_index(q)]};
}

constexpr uint32_t preset_bitrate_kbps(Quality q) { return kPresetBitrateKbps[quality_index(q)]; }

constexpr std::string_view quality_name(Quality q) { return kQualityNames[quality_index(q)]; }

// Exact names only. Anything else yields
// "unknown variant `<text>`, expected one of `p540`, `p1080`, `p1296`, `p2160`".
Result<Quality> parse_quality(std::string_view text);

// The error text for a name that is not one of `names`, in the form every argument decoder uses.
std::string unknown_variant_message(std::string_view text, const std::string_view* names, size_t count);

// The encoder's output size for a monitor of the given size: keeps the aspect ratio, never
// enlarges, and gives even sides whenever it scales. A monitor that already fits is returned as it
// is, odd sides included.
OutputSize fit_output_size(int32_t source_width, int32_t source_height, int32_t target_width, int32_t target_height);

}  // namespace orvel
