// The pictures of a screen cast, read from its PipeWire stream into the latest-frame slot. The
// stream runs on a PipeWire thread of its own, which plays the part of a compositor's
// frame-arrived callback: each new picture is copied into a free buffer of the slot and published.
//
// Formats: 32-bit BGRx, BGRA, RGBx or RGBA in shared memory; GPU buffers (DMA-BUF) are declined, so
// the compositor falls back to shared memory. The size negotiated first is the capture size for the
// whole run; a later change of the monitor's mode keeps it (the picture is cut or padded with
// black), as a capture that never recreates its buffers does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/video_pipeline.h"
#include "core/error.h"

namespace orvel::pipewire {

struct StreamOptions {
    int fd = -1;               // the portal's PipeWire connection; the stream takes it over
    uint32_t node_id = 0;      // the cast's node
    bool draw_cursor = false;  // the cursor comes as metadata and is drawn in here
    int buffer_count = 3;      // buffers of the slot
    int expected_width = 0;    // the portal's word on the size, for the log only; 0 when unknown
    int expected_height = 0;
};

class ScreenStream {
public:
    // Connects to the node and waits until a picture format is agreed, at most `limit_ms` or until
    // `should_stop` answers true (then the result is an error that says so).
    static Result<std::unique_ptr<ScreenStream>> connect(const StreamOptions& options, LatestFrameSlot& slot,
                                                         int limit_ms, const std::function<bool()>& should_stop);
    ~ScreenStream();
    ScreenStream(const ScreenStream&) = delete;
    ScreenStream& operator=(const ScreenStream&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    BgraFrame frame_at(int index) const;

    // Set once the stream has ended (the compositor or the portal stopped the cast, or the PipeWire
    // connection broke); says why.
    std::optional<Error> ended() const;
    // Pictures copied so far.
    uint64_t pictures() const { return pictures_.load(); }

    struct Impl;

private:
    ScreenStream() = default;
    std::unique_ptr<Impl> impl_;
    int width_ = 0;
    int height_ = 0;
    std::atomic<uint64_t> pictures_{0};
    friend struct Impl;
};

}  // namespace orvel::pipewire
