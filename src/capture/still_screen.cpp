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
    : encoder_(encoder), settled_bytes_(std::max<size_t>(kMinSettledBytes, encoder.bitrate_bps() / 8 / 60 / 32)) {}

bool StillScreen::can_replay() const {
    const uint64_t now_bps = encoder_.bitrate_bps();
    // Up to a quarter more than it was coded for: the rate's slow climbs do not end replays.
    return settled_ && !keeping_ && kept_count_ > 0 && !last_sent_keyframe_ && now_bps >= kept_bitrate_bps_ &&
           now_bps * 4 <= uint64_t{kept_bitrate_bps_} * 5;
}

std::vector<EncodedFrame> StillScreen::replay(uint64_t timestamp_ns) {
    const KeptUnit& unit = kept_[next_replay_];
    std::vector<EncodedFrame> out(1);
    out[0].data = unit.data;
    out[0].timestamp_ns = timestamp_ns;
    out[0].keyframe = unit.keyframe;
    // The repeater numbers its repeats after what the viewer saw last: this unit.
    repeater_.pass(out[0].data);
    last_sent_keyframe_ = unit.keyframe;
    next_replay_ = next_replay_ + 1 < kept_count_ ? next_replay_ + 1 : 0;
    ++replays_;
    return out;
}

void StillScreen::keep(const std::vector<EncodedFrame>& frames) {
    if (frames.size() != 1) {  // a tick that does not give exactly one picture cannot be replayed as one
        keeping_ = false;
        kept_count_ = 0;
        return;
    }
    if (kept_.size() <= kept_count_) kept_.resize(kept_count_ + 1);
    KeptUnit& unit = kept_[kept_count_++];
    unit.data.assign(frames[0].data.begin(), frames[0].data.end());
    unit.keyframe = frames[0].keyframe;
}

Result<std::vector<EncodedFrame>> StillScreen::encode(uint64_t picture, uint64_t timestamp_ns, bool force_keyframe,
                                                      const Encode& encode) {
    const bool unchanged = picture == encoded_picture_;
    if (next_replay_ > 0) {
        if (unchanged && !force_keyframe) return replay(timestamp_ns);
        // The viewer has not yet caught up with the encoder's last picture: a change has to be
        // coded without it.
        if (!unchanged) force_keyframe = true;
        next_replay_ = 0;
    }
    if (unchanged && force_keyframe && can_replay()) return replay(timestamp_ns);
    if (unchanged && settled_ && !force_keyframe && repeater_.can_repeat()) {
        std::vector<EncodedFrame> out(1);
        repeater_.write_repeat(out[0].data);
        out[0].timestamp_ns = timestamp_ns;
        last_sent_keyframe_ = false;
        ++repeats_;
        return out;
    }

    auto encoded = encode(force_keyframe);
    if (!encoded.ok()) return encoded;
    ++encodes_;
    size_t bytes = 0;
    bool keyframe = false;
    for (EncodedFrame& frame : encoded.value()) {
        repeater_.pass(frame.data);
        bytes += frame.data.size();
        keyframe = keyframe || frame.keyframe;
    }
    last_sent_keyframe_ = keyframe;
    if (!unchanged || keyframe) {
        encoded_picture_ = picture;
        refinements_ = 0;
        settled_ = false;
    } else {
        ++refinements_;
        settled_ = bytes <= settled_bytes_ || refinements_ >= kMaxRefinements;
    }

    if (keyframe) {
        keeping_ = true;
        kept_count_ = 0;
        kept_bitrate_bps_ = encoder_.bitrate_bps();
    } else if (!keeping_) {
        kept_count_ = 0;  // the encoder's picture moved on from what a replay would leave the viewer
    }
    if (keeping_) {
        keep(encoded.value());
        if (settled_) keeping_ = false;  // complete
    }
    return encoded;
}

}  // namespace orvel
