#include "capture/video_pipeline.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include "capture/pipewire/screen_consent.h"
#include "capture/pipewire/screen_stream.h"
#include "capture/screen_source.h"
#include "capture/x11/screen_grabber.h"
#include "core/log.h"
#include "encoder/nv12_converter.h"
#include "encoder/quality.h"

namespace orvel {

namespace {

constexpr uint64_t kSecondNs = 1'000'000'000ULL;
// The X11 grab copies the monitor into one shared-memory picture (8 MB at 1080p, resident in this
// process and the X server) and converts it at once into one of two NV12 pictures (3 MB each):
// the newest and the one being filled. While the encoder still holds the older one and a newer
// one waits, the grab of that tick is left out and the change stays pending in the damage for
// the next. The portal delivers each change once and must never find the slot full: it has three.
constexpr int kX11SlotBuffers = 2;
constexpr int kPortalSlotBuffers = 3;

// Looks for changes and, when there are, grabs the monitor and converts it into the slot, on a
// thread of its own, so that a grab and an encode run side by side; it plays the part of a compositor's
// frame-arrived callback. Each look happens just before the pacing loop's next tick (the loop
// announces it), so the picture encoded at a tick is about one grab old rather than up to a whole
// interval. Until the loop runs, it looks every other interval.
class GrabberThread {
public:
    GrabberThread(x11::ScreenGrabber& grabber, Nv12Converter& converter, std::vector<std::vector<uint8_t>>& pictures,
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
            // loop encodes the newest picture again meanwhile.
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
        const x11::GrabBuffer& b = grabber_.buffer(0);
        if (auto st = converter_.convert_into(BgraFrame{b.data, b.width, b.height, b.stride},
                                              pictures_[static_cast<size_t>(index)].data());
            !st) {
            return st.error();
        }
        return true;
    }

    x11::ScreenGrabber& grabber_;
    Nv12Converter& converter_;
    std::vector<std::vector<uint8_t>>& pictures_;
    LatestFrameSlot& slot_;
    const uint64_t interval_ns_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A screen source opened for one run: the capture size, fixed at start, and the pictures it puts
// into the slot's buffers.
class ScreenFeed {
public:
    virtual ~ScreenFeed() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Called once the coded size is known, before the encoder is made: pictures may fill the slot
    // while the encoder is being set up.
    virtual Status start(uint32_t coded_width, uint32_t coded_height) = 0;
    virtual Result<std::vector<EncodedFrame>> encode(int index, H264Encoder& encoder, uint64_t timestamp_ns,
                                                     bool force_keyframe) = 0;
    // Why the source delivers no more pictures, once it does not.
    virtual std::optional<Error> ended() { return std::nullopt; }
};

class X11Feed final : public ScreenFeed {
public:
    static Result<std::unique_ptr<ScreenFeed>> open(LatestFrameSlot& slot, uint32_t fps) {
        auto opened = x11::ScreenGrabber::open(1);
        if (!opened.ok()) return opened.error();
        auto feed = std::unique_ptr<X11Feed>(new X11Feed(slot, fps));
        feed->grabber_ = std::move(opened.value());
        const x11::MonitorRect& monitor = feed->grabber_->monitor();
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
        pictures_.assign(kX11SlotBuffers, std::vector<uint8_t>(nv12_buffer_size(coded_width, coded_height)));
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
    std::unique_ptr<x11::ScreenGrabber> grabber_;
    std::unique_ptr<Nv12Converter> converter_;
    std::vector<std::vector<uint8_t>> pictures_;  // NV12 at the coded size, one per slot buffer
    std::unique_ptr<GrabberThread> grabbing_;
};

// The desktop portal's screen cast: the user's chosen monitor, read from PipeWire.
class PortalFeed final : public ScreenFeed {
public:
    // Nothing (and no error) when a stop came first.
    static Result<std::unique_ptr<ScreenFeed>> open(LatestFrameSlot& slot, const CaptureShared& shared) {
        auto should_stop = [&shared] { return shared.stop_requested.load(); };
        portal::Failure failure = portal::Failure::None;
        auto cast = pipewire::start_screen_cast(should_stop, &failure);
        if (!cast.ok()) {
            if (failure == portal::Failure::Aborted) return std::unique_ptr<ScreenFeed>();
            return cast.error();
        }
        auto feed = std::unique_ptr<PortalFeed>(new PortalFeed());
        feed->cast_ = std::move(cast.value());
        const portal::ScreenCastStream& chosen = feed->cast_.stream;
        auto fd = feed->cast_.session->open_pipewire_remote();
        if (!fd.ok()) return fd.error();

        pipewire::StreamOptions options;
        options.fd = fd.value();
        options.node_id = chosen.node_id;
        options.draw_cursor = !chosen.cursor_embedded;
        options.buffer_count = kPortalSlotBuffers;
        options.expected_width = chosen.width;
        options.expected_height = chosen.height;
        auto stream = pipewire::ScreenStream::connect(options, slot, kFormatLimitMs, should_stop);
        if (!stream.ok()) {
            if (shared.stop_requested.load()) return std::unique_ptr<ScreenFeed>();
            return stream.error();
        }
        feed->stream_ = std::move(stream.value());
        log::info(log::target::screen, "[OrvelStream/win] capturing primary monitor: {}x{}", feed->stream_->width(),
                  feed->stream_->height());
        log::info(log::target::screen, "[OrvelStream/win] ScreenCast portal session started (PipeWire node {})",
                  chosen.node_id);
        return std::unique_ptr<ScreenFeed>(std::move(feed));
    }
    ~PortalFeed() override {
        stream_.reset();  // the PipeWire side first, then the portal session
        if (cast_.session) cast_.session->close();
    }
    int width() const override { return stream_->width(); }
    int height() const override { return stream_->height(); }
    Status start(uint32_t, uint32_t) override { return {}; }  // PipeWire delivers from connect on
    Result<std::vector<EncodedFrame>> encode(int index, H264Encoder& encoder, uint64_t timestamp_ns,
                                             bool force_keyframe) override {
        return encoder.encode(stream_->frame_at(index), timestamp_ns, force_keyframe);
    }
    std::optional<Error> ended() override {
        if (auto why = stream_->ended()) return Error("the screen cast ended", *why);
        if (cast_.session->closed_by_portal()) return Error("the screen cast ended: the desktop closed it");
        return std::nullopt;
    }

private:
    // Long enough for a compositor's first frame, short enough to fail before the publisher's wait.
    static constexpr int kFormatLimitMs = 4000;
    PortalFeed() = default;
    pipewire::ScreenCast cast_;
    std::unique_ptr<pipewire::ScreenStream> stream_;
};

}  // namespace

Status run_video_pipeline(uint32_t preset_width, uint32_t preset_height, uint32_t fps,
                          std::shared_ptr<CaptureShared> shared, Sender<EncodedVideoUnit> video_sender) {
    auto source = choose_screen_source();
    if (!source.ok()) return source.error();

    LatestFrameSlot slot(source.value() == ScreenSource::Portal ? kPortalSlotBuffers : kX11SlotBuffers);
    auto opened = source.value() == ScreenSource::Portal ? PortalFeed::open(slot, *shared) : X11Feed::open(slot, fps);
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
    PacingHooks hooks;
    hooks.encode = [&feed, &encoder](int index, uint64_t timestamp_ns, bool force_keyframe) {
        return feed->encode(index, *encoder, timestamp_ns, force_keyframe);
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
    std::optional<Error> ended;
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
