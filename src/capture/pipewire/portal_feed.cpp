/*
 * Builds the feed in three steps that depend on each other: the portal session grants a monitor,
 * the session opens a PipeWire remote, and the stream connects to the granted node and fills the
 * slot. From then on encode() hands the stream's frame for a slot index to the encoder, and
 * ended() asks both the stream and the session whether the cast is over. A stop during the first
 * or last step yields an empty feed instead of an error.
 */
#include "capture/pipewire/portal_feed.h"

#include "capture/pipewire/screen_consent.h"
#include "capture/pipewire/screen_stream.h"
#include "core/log.h"

namespace orvel::pipewire {

namespace {

// The desktop portal's screen cast: the user's chosen monitor, read from PipeWire.
class PortalFeed final : public ScreenFeed {
public:
    // Nothing (and no error) when a stop came first.
    static Result<std::unique_ptr<ScreenFeed>> open(LatestFrameSlot& slot, const CaptureShared& shared) {
        // Goes to both steps that may wait, the portal's selection and the stream's connection, so
        // that a stop can cut either short.
        auto should_stop = [&shared] { return shared.stop_requested.load(); };
        portal::Failure failure = portal::Failure::None;
        auto cast = start_screen_cast(should_stop, &failure);
        if (!cast.ok()) {
            if (failure == portal::Failure::Aborted) return std::unique_ptr<ScreenFeed>();
            return cast.error();
        }
        // The feed takes the session over before the remaining steps, so that an early return
        // below closes it through the destructor. Plain `new`, because make_unique cannot reach
        // the private constructor.
        auto feed = std::unique_ptr<PortalFeed>(new PortalFeed());
        feed->cast_ = std::move(cast.value());
        const portal::ScreenCastStream& chosen = feed->cast_.stream;
        auto fd = feed->cast_.session->open_pipewire_remote();
        if (!fd.ok()) return fd.error();

        StreamOptions options;
        options.fd = fd.value();
        options.node_id = chosen.node_id;
        // A cursor already embedded in the picture must not be drawn a second time.
        options.draw_cursor = !chosen.cursor_embedded;
        options.buffer_count = kFeedSlotBuffers;
        options.expected_width = chosen.width;
        options.expected_height = chosen.height;
        auto stream = ScreenStream::connect(options, slot, kFormatLimitMs, should_stop);
        if (!stream.ok()) {
            // A connection given up because of a stop also comes back as a failure; the flag tells
            // it apart from a real one.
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
    // No null check on stream_: open() returns a feed only after the stream is set.
    int width() const override { return stream_->width(); }
    int height() const override { return stream_->height(); }
    Status start(uint32_t, uint32_t) override { return {}; }  // PipeWire delivers from connect on
    Result<std::vector<EncodedFrame>> encode(int index, H264Encoder& encoder, uint64_t timestamp_ns,
                                             bool force_keyframe) override {
        return encoder.encode(stream_->frame_at(index), timestamp_ns, force_keyframe);
    }
    std::optional<Error> ended() override {
        // The stream is asked first because it can give a reason, which is kept as the cause; a
        // session closed by the portal has only the fixed text.
        if (auto why = stream_->ended()) return Error("the screen cast ended", *why);
        if (cast_.session->closed_by_portal()) return Error("the screen cast ended: the desktop closed it");
        return std::nullopt;
    }

private:
    // Long enough for a compositor's first frame, short enough to fail before the publisher's wait.
    static constexpr int kFormatLimitMs = 4000;
    PortalFeed() = default;
    ScreenCast cast_;
    std::unique_ptr<ScreenStream> stream_;
};

}  // namespace

Result<std::unique_ptr<ScreenFeed>> open_screen_feed(LatestFrameSlot& slot, const CaptureShared& shared) {
    return PortalFeed::open(slot, shared);
}

}  // namespace orvel::pipewire
