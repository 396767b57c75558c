// The screen feed on X11: the primary monitor, grabbed when it changed and converted to NV12 at
// the coded size on a grabber thread of its own, just before each tick of the pacing loop.
//
//   LatestFrameSlot slot(x11::kFeedSlotBuffers);
//   auto feed = x11::open_screen_feed(slot, fps);
//
// Errors: those of ScreenGrabber::open (the display cannot be opened, or lacks what capture
// needs); start() fails with "starting the grabber thread: <system text> (os error N)".
// Logs "[OrvelStream/win] capturing primary monitor: WxH" at open, "[OrvelStream/win] X11 capture
// session started" at start, and "[OrvelStream/win] XShmGetImage failed: …" once per run of
// failed grabs (the slot keeps the last good picture meanwhile).
#pragma once

#include <cstdint>
#include <memory>

#include "capture/screen_feed.h"
#include "capture/video_pipeline.h"
#include "core/error.h"

namespace orvel::x11 {

// The grab copies the monitor into one shared-memory picture (8 MB at 1080p, resident in this
// process and the X server) and converts it at once into one of two NV12 pictures (3 MB each):
// the newest and the one being filled. While the encoder still holds the older one and a newer
// one waits, the grab of that tick is left out and the change stays pending in the damage for
// the next.
inline constexpr int kFeedSlotBuffers = 2;

// Opens the display and finds the primary monitor; nothing is grabbed before start().
Result<std::unique_ptr<ScreenFeed>> open_screen_feed(LatestFrameSlot& slot, uint32_t fps);

}  // namespace orvel::x11
