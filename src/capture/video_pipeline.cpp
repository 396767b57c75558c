/*
 * Builds the chain from screen to sender for one run and stays in the pacing loop until that ends.
 * The chosen screen source decides which feed is opened and how many buffers the slot has, and the
 * feed's size then fixes the size everything after it works with. The loop reaches the feed, the
 * encoder and the sender through hooks that hold references to them, so these objects must outlive
 * it. A setup step that fails returns its error before the loop starts.
 */
#include "capture/video_pipeline.h"

#include <optional>

#include "capture/pipewire/portal_feed.h"
#include "capture/screen_feed.h"
#include "capture/screen_source.h"
#include "capture/still_screen.h"
#include "capture/x11/x11_feed.h"
#include "core/log.h"
#include "encoder/quality.h"

namespace orvel {

Status run_video_pipeline(uint32_t preset_width, uint32_t preset_height, uint32_t fps,
                          std::shared_ptr<CaptureShared> shared, Sender<EncodedVideoUnit> video_sender) {
    auto source = choose_screen_source();
    if (!source.ok()) return source.error();

    const bool portal = source.value() == ScreenSource::Portal;
    // Declared before the feed, which is handed a reference to it, so an early return destroys the
    // feed first.
    LatestFrameSlot slot(portal ? pipewire::kFeedSlotBuffers : x11::kFeedSlotBuffers);
    auto opened = portal ? pipewire::open_screen_feed(slot, *shared) : x11::open_screen_feed(slot, fps);
    if (!opened.ok()) return opened.error();
    std::unique_ptr<ScreenFeed> feed = std::move(opened.value());
    if (!feed) return {};  // stopped while the portal waited for the user

    const OutputSize output = fit_output_size(feed->width(), feed->height(), static_cast<int32_t>(preset_width),
                                              static_cast<int32_t>(preset_height));
    // The coded size, not the fitted one: an odd monitor side is coded one pixel shorter.
    const uint32_t width = H264Encoder::coded_side(static_cast<uint32_t>(output.width));
    const uint32_t height = H264Encoder::coded_side(static_cast<uint32_t>(output.height));
    if (auto started = feed->start(width, height); !started) return started.error();

    auto created = H264Encoder::create(static_cast<uint32_t>(output.width), static_cast<uint32_t>(output.height), fps,
                                       shared->bitrate_kbps);
    if (!created.ok()) return created.error();
    std::unique_ptr<H264Encoder> encoder = std::move(created.value());
    // A screen that stands still costs a few bytes a tick instead of an encode.
    StillScreen still(*encoder);
    PacingHooks hooks;
    // StillScreen decides whether the inner lambda runs at all. Its `keyframe` can be true where
    // the loop's force_keyframe was false, so the feed must get the inner value.
    hooks.encode = [&feed, &encoder, &still, &slot](int index, uint64_t timestamp_ns, bool force_keyframe) {
        return still.encode(slot.reading_number(), timestamp_ns, force_keyframe,
                            [&](bool keyframe) { return feed->encode(index, *encoder, timestamp_ns, keyframe); });
    };
    hooks.deliver = [&video_sender, width, height](EncodedFrame&& frame) {
        EncodedVideoUnit unit;
        // Only the buffer is moved out, so the frame's timestamp and keyframe flag can still be
        // read below.
        unit.data = std::make_shared<const std::vector<uint8_t>>(std::move(frame.data));
        unit.timestamp_ns = frame.timestamp_ns;
        unit.width = width;
        unit.height = height;
        unit.keyframe = frame.keyframe;
        return video_sender.send(std::move(unit));
    };
    // `told` lives in the lambda across calls: the first refusal is logged, later ones just return
    // false.
    hooks.set_rate = [&encoder, told = false](uint32_t kbps, uint32_t rate) mutable {
        if (encoder->set_rate(kbps, rate)) return true;
        if (!told) {
            log::info(log::target::encoder, "[OrvelStream/win] {} keeps its bitrate: it cannot change it in place",
                      encoder->codec_name());
            told = true;
        }
        return false;
    };
    std::optional<Error> ended;
    // Keeps the error outside the feed, which is already destroyed when the error is returned.
    hooks.source_ended = [&feed, &ended] {
        ended = feed->ended();
        return ended.has_value();
    };
    run_pacing_loop(fps, *shared, slot, hooks);

    // The source goes first: it writes into the buffers the rest releases.
    feed.reset();
    encoder.reset();
    if (ended) return *ended;
    return {};
}

}  // namespace orvel
