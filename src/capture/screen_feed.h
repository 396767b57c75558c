// A screen source opened for one run of the video pipeline: the capture size, fixed at start, and
// the pictures it puts into the latest-frame slot's buffers for the pacing loop to encode.
//
// Two kinds exist: the X server's primary monitor (x11/x11_feed.h) and the desktop portal's screen
// cast through PipeWire on Wayland (pipewire/portal_feed.h). Each says how many slot buffers it
// needs and opens itself; the video pipeline then drives either through this interface:
//
//   LatestFrameSlot slot(x11::kFeedSlotBuffers);
//   auto feed = x11::open_screen_feed(slot, fps);            // Result<std::unique_ptr<ScreenFeed>>
//   (*feed)->start(coded_width, coded_height);               // pictures may arrive from here on
//   ... each tick: (*feed)->encode(slot.begin_read(), encoder, now, keyframe); slot.end_read();
//   if (auto why = (*feed)->ended()) ...                      // the source stopped for good
//   feed->reset();                                           // before the slot and the encoder go
//
// Threads: a feed fills the slot from a thread of its own (the grabber thread, or PipeWire's);
// its methods are called from the video thread only. Destroying the feed stops that thread, so a
// feed goes before the slot and encoder it writes into.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "encoder/h264_encoder.h"

namespace orvel {

class ScreenFeed {
public:
    virtual ~ScreenFeed() = default;
    // The capture size, the same for the whole run.
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Called once the coded size is known, before the encoder is made: pictures may fill the slot
    // while the encoder is being set up.
    virtual Status start(uint32_t coded_width, uint32_t coded_height) = 0;
    // Encodes the picture in slot buffer `index`.
    virtual Result<std::vector<EncodedFrame>> encode(int index, H264Encoder& encoder, uint64_t timestamp_ns,
                                                     bool force_keyframe) = 0;
    // Why the source delivers no more pictures, once it does not.
    virtual std::optional<Error> ended() { return std::nullopt; }
};

}  // namespace orvel
