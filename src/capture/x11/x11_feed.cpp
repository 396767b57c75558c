#include "capture/x11/x11_feed.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/x11/screen_grabber.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/named_thread.h"
#include "encoder/nv12_converter.h"

namespace orvel::x11 {

namespace {

constexpr uint64_t kSecondNs = 1'000'000'000ULL;

// Looks for changes and, when there are, grabs the monitor and converts it into the slot, on a
// thread of its own, so that a grab and an encode run side by side; it plays the part of a compositor's
// frame-arrived callback. Each look happens just before the pacing loop's next tick (the loop
// announces it), so the picture encoded at a tick is about one grab old rather than up to a whole
// interval. Until the loop runs, it looks every other interval.
class GrabberThread {
public:
    GrabberThread(ScreenGrabber& grabber, Nv12Converter& converter, std::vector<std::vector<uint8_t>>& pictures,
                  LatestFrameSlot& slot, uint64_t interval_ns)
        : grabber_(grabber), converter_(converter), pictures_(pictures), slot_(slot), interval_ns_(interval_ns) {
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
            // loop sends the newest picture again meanwhile (capture/still_screen.h).
            const uint64_t started = now_ns();
            // -1 when the encoder holds the older picture and the newer one is not encoded yet: the
            // damage stays pending, so the change is grabbed for the next tick.
            const int index = slot_.begin_write();
            Result<bool> grabbed = index >= 0 ? grab_into(index) : Result<bool>(false);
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

    // The monitor into the one shared-memory picture, and from there into NV12 picture `index`.
    Result<bool> grab_into(int index) {
        Result<bool> grabbed = grabber_.grab_if_changed(0);
        if (!grabbed.ok() || !grabbed.value()) return grabbed;
        const GrabBuffer& b = grabber_.buffer(0);
        if (auto st = converter_.convert_into(BgraFrame{b.data, b.width, b.height, b.stride},
                                              pictures_[static_cast<size_t>(index)].data());
            !st) {
            return st.error();
        }
        return true;
    }

    ScreenGrabber& grabber_;
    Nv12Converter& converter_;
    std::vector<std::vector<uint8_t>>& pictures_;
    LatestFrameSlot& slot_;
    const uint64_t interval_ns_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class X11Feed final : public ScreenFeed {
public:
    static Result<std::unique_ptr<ScreenFeed>> open(LatestFrameSlot& slot, uint32_t fps) {
        auto opened = ScreenGrabber::open(1);
        if (!opened.ok()) return opened.error();
        auto feed = std::unique_ptr<X11Feed>(new X11Feed(slot, fps));
        feed->grabber_ = std::move(opened.value());
        const MonitorRect& monitor = feed->grabber_->monitor();
        log::info(log::target::screen, "[OrvelStream/win] capturing primary monitor: {}x{}", monitor.width,
                  monitor.height);
        return std::unique_ptr<ScreenFeed>(std::move(feed));
    }
    ~X11Feed() override {
        // The grabber thread goes first: it writes into the pictures the rest owns.
        grabbing_.reset();
    }
    int width() const override { return grabber_->monitor().width; }
    int height() const override { return grabber_->monitor().height; }
    Status start(uint32_t coded_width, uint32_t coded_height) override {
        converter_ = std::make_unique<Nv12Converter>(coded_width, coded_height);
        converter_->set_trim_odd_edge(true);  // as the encoder codes an odd side
        pictures_.assign(kFeedSlotBuffers, std::vector<uint8_t>(nv12_buffer_size(coded_width, coded_height)));
        try {
            grabbing_ = std::make_unique<GrabberThread>(*grabber_, *converter_, pictures_, slot_, kSecondNs / fps_);
        } catch (const std::system_error& e) {
            return Error::os(e.code().value()).context("starting the grabber thread");
        }
        log::info(log::target::screen, "[OrvelStream/win] X11 capture session started");
        return {};
    }
    Result<std::vector<EncodedFrame>> encode(int index, H264Encoder& encoder, uint64_t timestamp_ns,
                                             bool force_keyframe) override {
        return encoder.encode_nv12(pictures_[static_cast<size_t>(index)].data(), timestamp_ns, force_keyframe);
    }

private:
    X11Feed(LatestFrameSlot& slot, uint32_t fps) : slot_(slot), fps_(fps) {}
    LatestFrameSlot& slot_;
    const uint32_t fps_;
    std::unique_ptr<ScreenGrabber> grabber_;
    std::unique_ptr<Nv12Converter> converter_;
    std::vector<std::vector<uint8_t>> pictures_;  // NV12 at the coded size, one per slot buffer
    std::unique_ptr<GrabberThread> grabbing_;
};

}  // namespace

Result<std::unique_ptr<ScreenFeed>> open_screen_feed(LatestFrameSlot& slot, uint32_t fps) {
    return X11Feed::open(slot, fps);
}

}  // namespace orvel::x11
