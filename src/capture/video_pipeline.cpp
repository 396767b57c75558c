#include "capture/video_pipeline.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "capture/x11/screen_grabber.h"
#include "core/log.h"
#include "encoder/quality.h"

namespace orvel {

namespace {

constexpr uint64_t kSecondNs = 1'000'000'000ULL;
constexpr int kSlotBuffers = 3;

// Looks for changes and grabs the monitor into the slot when there are, on a thread of its own,
// so that a grab and an encode run side by side; it plays the part of a compositor's
// frame-arrived callback. Each look happens just before the pacing loop's next tick (the loop
// announces it), so the picture encoded at a tick is about one grab old rather than up to a whole
// interval. Until the loop runs, it looks every other interval.
class GrabberThread {
public:
    GrabberThread(x11::ScreenGrabber& grabber, LatestFrameSlot& slot, uint64_t interval_ns)
        : grabber_(grabber), slot_(slot), interval_ns_(interval_ns) {
        thread_ = std::thread([this] { run(); });
    }
    ~GrabberThread() {
        stop_.store(true);
        slot_.wake_writer();
        thread_.join();
    }

private:
    void run() {
        set_current_thread_name("orvelstream-grab");
        bool failing = false;
        uint64_t prepared_for = 0;
        uint64_t grab_ns = 2'000'000;  // running estimate of one grab
        while (!stop_.load()) {
            const uint64_t tick = slot_.wait_for_tick(prepared_for, 2 * interval_ns_);
            if (stop_.load()) break;
            if (tick != 0) {
                prepared_for = tick;
                const uint64_t lead = std::clamp<uint64_t>(grab_ns + 1'500'000, 1'000'000, interval_ns_ / 2);
                if (tick > lead) sleep_until_ns(tick - lead);  // returns at once when already late
            }

            // Like a compositor, the grabber only delivers when something changed; the pacing
            // loop encodes the newest picture again meanwhile.
            const uint64_t started = now_ns();
            const int index = slot_.begin_write();  // never -1 with three buffers
            Result<bool> grabbed = index >= 0 ? grabber_.grab_if_changed(index) : Result<bool>(false);
            if (grabbed.ok()) {
                if (grabbed.value()) {
                    slot_.publish(index);
                    grab_ns = (grab_ns * 7 + (now_ns() - started)) / 8;
                }
                failing = false;
            } else if (!failing) {
                // Logged once per run of failures: the slot keeps the last good picture meanwhile.
                failing = true;
                log::warn(log::target::screen, "[OrvelStream/win] XShmGetImage failed: {}",
                          grabbed.error().full_text());
            }
            if (grabber_.connection_lost()) return;  // the last picture stays in the slot
        }
    }

    x11::ScreenGrabber& grabber_;
    LatestFrameSlot& slot_;
    const uint64_t interval_ns_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

Status run_video_pipeline(uint32_t preset_width, uint32_t preset_height, uint32_t fps,
                          std::shared_ptr<CaptureShared> shared, Sender<EncodedVideoUnit> video_sender) {
    auto opened = x11::ScreenGrabber::open(kSlotBuffers);
    if (!opened.ok()) return opened.error();
    std::unique_ptr<x11::ScreenGrabber> grabber = std::move(opened.value());
    const x11::MonitorRect& monitor = grabber->monitor();
    log::info(log::target::screen, "[OrvelStream/win] capturing primary monitor: {}x{}", monitor.width,
              monitor.height);

    const OutputSize output = fit_output_size(monitor.width, monitor.height, static_cast<int32_t>(preset_width),
                                              static_cast<int32_t>(preset_height));

    LatestFrameSlot slot(kSlotBuffers);
    // Pictures may fill the slot before the encoder exists.
    std::unique_ptr<GrabberThread> grabbing;
    try {
        grabbing = std::make_unique<GrabberThread>(*grabber, slot, kSecondNs / fps);
    } catch (const std::system_error& e) {
        return Error::os(e.code().value()).context("starting the grabber thread");
    }
    log::info(log::target::screen, "[OrvelStream/win] X11 capture session started");

    auto created = H264Encoder::create(static_cast<uint32_t>(output.width), static_cast<uint32_t>(output.height),
                                       fps, shared->bitrate_kbps);
    if (!created.ok()) return created.error();
    std::unique_ptr<H264Encoder> encoder = std::move(created.value());

    // The coded size, not the fitted one: an odd monitor side is coded one pixel shorter.
    const auto width = static_cast<uint32_t>(encoder->width());
    const auto height = static_cast<uint32_t>(encoder->height());
    PacingHooks hooks;
    hooks.frame_at = [&grabber](int index) {
        const x11::GrabBuffer& b = grabber->buffer(index);
        return BgraFrame{b.data, b.width, b.height, b.stride};
    };
    hooks.encode = [&encoder](const BgraFrame& frame, uint64_t timestamp_ns, bool force_keyframe) {
        return encoder->encode(frame, timestamp_ns, force_keyframe);
    };
    hooks.deliver = [&video_sender, width, height](EncodedFrame&& frame) {
        EncodedVideoUnit unit;
        unit.data = std::make_shared<const std::vector<uint8_t>>(std::move(frame.data));
        unit.timestamp_ns = frame.timestamp_ns;
        unit.width = width;
        unit.height = height;
        unit.keyframe = frame.keyframe;
        return video_sender.send(std::move(unit));
    };
    run_pacing_loop(fps, *shared, slot, hooks);

    // The grabber thread goes first: it writes into the buffers the rest releases.
    grabbing.reset();
    encoder.reset();
    grabber.reset();
    return {};
}

}  // namespace orvel
