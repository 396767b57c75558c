// The video thread's answer to a screen that stands still: the pacing loop still sends a picture at
// every tick, but once the encoder has settled an unchanged picture, the ticks send repeats of it
// (a few bytes each, encoder/picture_repeater.h) instead of encoding it again. A new picture in
// the slot or a stream the repeater cannot extend goes to the encoder as before, so the first
// change after a still stretch is encoded at that very tick.
//
// Settled: the encoder keeps refining a picture that stopped changing (a change coded within one
// frame's bits comes out coarse), so an unchanged picture is encoded again until one such encode
// comes out small, meaning there was nothing left to improve, or kMaxRefinements encodes have been
// made of it. A keyframe of an unchanged picture starts the refining afresh.
//
// Keyframes of a still screen: the keyframe of an unchanged picture and the refinements after it
// are kept, and while the picture stays unchanged, the next keyframes (periodic or asked for) send
// those same units again, one a tick, instead of running the encoder: the viewer decodes exactly
// what it decoded the first time, so its picture and the encoder's last picture agree again when
// the last kept unit has gone. Kept units are sent again only at about the bitrate they were coded
// for (a lower rate could not carry them, a much higher one deserves a better keyframe), never as
// two keyframes in a row, and a change that comes before the last kept unit has gone is encoded as
// a keyframe, since the viewer's picture is not yet the one the encoder would predict from.
//
//   StillScreen still(*encoder);
//   hooks.encode = [&](int index, uint64_t ts, bool key) {
//       return still.encode(slot.reading_number(), ts, key, [&](bool k) { return feed->encode(index, *encoder, ts, k);
//       });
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

    // Runs the encoder on the tick's picture; `force_keyframe` may be set where the caller's was not.
    using Encode = std::function<Result<std::vector<EncodedFrame>>(bool force_keyframe)>;

    // The access units of one tick for picture number `picture` (LatestFrameSlot::reading_number):
    // what `encode` gives, one repeat when the picture is settled and no keyframe is due, or a kept
    // unit of the picture's last keyframe when it is sent again.
    Result<std::vector<EncodedFrame>> encode(uint64_t picture, uint64_t timestamp_ns, bool force_keyframe,
                                             const Encode& encode);

    // Encoder runs, repeats and kept units sent again so far.
    uint64_t encodes() const { return encodes_; }
    uint64_t repeats() const { return repeats_; }
    uint64_t replays() const { return replays_; }

private:
    struct KeptUnit {
        std::vector<uint8_t> data;
        bool keyframe = false;
    };
    // Whether the kept units can stand in for a keyframe of the unchanged, settled picture now.
    bool can_replay() const;
    // Sends kept unit `next_replay_` again as the tick's unit.
    std::vector<EncodedFrame> replay(uint64_t timestamp_ns);
    void keep(const std::vector<EncodedFrame>& frames);

    const H264Encoder& encoder_;
    PictureRepeater repeater_;
    // An encode of an unchanged picture at most this large found nothing left to improve.
    size_t settled_bytes_;
    uint64_t encoded_picture_ = 0;
    int refinements_ = 0;
    bool settled_ = false;
    bool last_sent_keyframe_ = false;

    // The last keyframe of encoded_picture_ and every encode after it, in order; complete once the
    // picture has settled with nothing else encoded since. The buffers are reused.
    std::vector<KeptUnit> kept_;
    size_t kept_count_ = 0;
    bool keeping_ = false;
    uint32_t kept_bitrate_bps_ = 0;
    // The kept unit the next tick sends while a replay is under way; 0 when none is.
    size_t next_replay_ = 0;

    uint64_t encodes_ = 0;
    uint64_t repeats_ = 0;
    uint64_t replays_ = 0;
};

}  // namespace orvel
