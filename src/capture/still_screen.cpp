#include "capture/still_screen.h"

#include <algorithm>

namespace orvel {

namespace {
// The encoder's output for an unchanged picture with nothing left to improve is a slice of
// skipped macroblocks: tens of bytes. A thirty-second of a frame's share of the bitrate (about
// 400 bytes at 1080p60) still counts as that; a refinement pass is larger.
constexpr size_t kMinSettledBytes = 256;
}  // namespace

StillScreen::StillScreen(const H264Encoder& encoder)
    : settled_bytes_(std::max<size_t>(kMinSettledBytes, encoder.bitrate_bps() / 8 / 60 / 32)) {}

Result<std::vector<EncodedFrame>> StillScreen::encode(
    uint64_t picture, uint64_t timestamp_ns, bool force_keyframe,
    const std::function<Result<std::vector<EncodedFrame>>()>& encode) {
    const bool unchanged = picture == encoded_picture_;
    if (unchanged && settled_ && !force_keyframe && repeater_.can_repeat()) {
        std::vector<EncodedFrame> out(1);
        repeater_.write_repeat(out[0].data);
        out[0].timestamp_ns = timestamp_ns;
        ++repeats_;
        return out;
    }

    auto encoded = encode();
    if (!encoded.ok()) return encoded;
    ++encodes_;
    size_t bytes = 0;
    bool keyframe = false;
    for (EncodedFrame& frame : encoded.value()) {
        repeater_.pass(frame.data);
        bytes += frame.data.size();
        keyframe = keyframe || frame.keyframe;
    }
    if (!unchanged || keyframe) {
        encoded_picture_ = picture;
        refinements_ = 0;
        settled_ = false;
    } else {
        ++refinements_;
        settled_ = bytes <= settled_bytes_ || refinements_ >= kMaxRefinements;
    }
    return encoded;
}

}  // namespace orvel
