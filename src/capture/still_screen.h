// The video thread's answer to a screen that stands still: the pacing loop still sends a picture at
// every tick, but once the encoder has settled an unchanged picture, the ticks send repeats of it
// (a few bytes each, encoder/picture_repeater.h) instead of encoding it again. A new picture in
// the slot, a keyframe (periodic or asked for) or a stream the repeater cannot extend goes to the
// encoder as before, so the first change after a still stretch is encoded at that very tick.
//
// Settled: the encoder keeps refining a picture that stopped changing (a change coded within one
// frame's bits comes out coarse), so an unchanged picture is encoded again until one such encode
// comes out small, meaning there was nothing left to improve, or kMaxRefinements encodes have been
// made of it. A keyframe of an unchanged picture starts the refining afresh.
//
//   StillScreen still(*encoder);
//   hooks.encode = [&](int index, uint64_t ts, bool key) {
//       return still.encode(slot.reading_number(), ts, key, [&] { return feed->encode(index, *encoder, ts, key); });
//   };
//
// Not thread-safe: the video thread's, like the encoder.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/error.h"
#include "encoder/h264_encoder.h"
#include "encoder/picture_repeater.h"

namespace orvel {

class StillScreen {
public:
    // At most this many encodes of an unchanged picture before it counts as settled.
    static constexpr int kMaxRefinements = 30;

    explicit StillScreen(const H264Encoder& encoder);

    // The access units of one tick for picture number `picture` (LatestFrameSlot::reading_number):
    // what `encode` gives, or one repeat when the picture is settled and no keyframe is due.
    Result<std::vector<EncodedFrame>> encode(uint64_t picture, uint64_t timestamp_ns, bool force_keyframe,
                                             const std::function<Result<std::vector<EncodedFrame>>()>& encode);

    // Encoder runs and repeats so far.
    uint64_t encodes() const { return encodes_; }
    uint64_t repeats() const { return repeats_; }

private:
    PictureRepeater repeater_;
    // An encode of an unchanged picture at most this large found nothing left to improve.
    size_t settled_bytes_;
    uint64_t encoded_picture_ = 0;
    int refinements_ = 0;
    bool settled_ = false;
    uint64_t encodes_ = 0;
    uint64_t repeats_ = 0;
};

}  // namespace orvel
