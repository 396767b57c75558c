// The screen feed on Wayland: the monitor the user chose in the desktop portal's screen cast
// (a stored choice skips the dialog), its pictures read from PipeWire into the slot as the
// compositor delivers them.
//
//   LatestFrameSlot slot(pipewire::kFeedSlotBuffers);
//   auto feed = pipewire::open_screen_feed(slot, *shared);   // empty when a stop came first
//
// Errors: those of the portal session and of the PipeWire stream (no format agreed within four
// seconds, among others); once running, ended() says "the screen cast ended: …" when the
// compositor or the desktop stopped it. Logs "[OrvelStream/win] capturing primary monitor: WxH" and
// "[OrvelStream/win] ScreenCast portal session started (PipeWire node N)" once the stream runs.
#pragma once

#include <memory>

#include "capture/capture.h"
#include "capture/screen_feed.h"
#include "capture/video_pipeline.h"
#include "core/error.h"

namespace orvel::pipewire {

// The portal delivers each change once and must never find the slot full: three buffers, so that
// one is always neither the newest nor being encoded.
inline constexpr int kFeedSlotBuffers = 3;

// Starts the screen cast (asking the user when no choice is stored) and connects to its stream.
// Gives an empty feed, and no error, when `shared` asked to stop while the portal waited for the
// user.
Result<std::unique_ptr<ScreenFeed>> open_screen_feed(LatestFrameSlot& slot, const CaptureShared& shared);

}  // namespace orvel::pipewire
