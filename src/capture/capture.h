// Capture for one stream: a video thread that grabs the primary monitor and encodes it to H.264 at
// a fixed frame rate, and an audio thread that records what the default sound output plays. Each
// thread delivers into an unbounded channel of its own, so neither ever waits for the publisher.
//
// Capture is started once per stream and never restarted; a new stream calls start_capture again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"

namespace orvel {

// One H.264 access unit (Annex B, exactly as the encoder produced it).
struct EncodedVideoUnit {
    std::shared_ptr<const std::vector<uint8_t>> data;
    uint64_t timestamp_ns = 0;  // now_ns() when the picture was handed to the encoder
    uint32_t width = 0;         // the encoded picture size, the same for every unit of one run
    uint32_t height = 0;
    bool keyframe = false;  // an IDR picture
};

// System audio: interleaved left/right float samples at 48 kHz, never empty.
struct PcmPacket {
    std::vector<float> samples;
    // now_ns() clock: when the first frame's sound was played; sound that still waits in the
    // output's buffer is stamped ahead of the moment it was read.
    uint64_t timestamp_ns = 0;
};

// The state the control and both capture threads share; it lives until the last of them lets go.
struct CaptureShared {
    explicit CaptureShared(uint32_t bitrate) : bitrate_kbps(bitrate) {}

    std::atomic<bool> stop_requested{false};
    std::mutex video_mutex;
    std::optional<std::thread> video_thread;
    std::mutex audio_mutex;
    std::optional<std::thread> audio_thread;
    const uint32_t bitrate_kbps;
    // What the video should run at (the stream adapts them to the path): its bitrate and frame
    // rate, 0 for the stream's own. The video thread picks them up at its next tick.
    std::atomic<uint32_t> target_kbps{0};
    std::atomic<uint32_t> target_fps{0};
    // What it runs at now (0 until the encoder is open); the stats read them.
    std::atomic<uint32_t> running_kbps{0};
    std::atomic<uint32_t> running_fps{0};
    // False once the encoder turned out unable to change its rate in place.
    std::atomic<bool> adapts_rate{true};
    // Starts set so that the first tick with a picture asks for a keyframe.
    std::atomic<bool> keyframe_requested{true};
    // Why the video pipeline failed, stored before its channel ends, so that whoever sees the
    // channel end early can say why.
    std::mutex exit_mutex;
    std::optional<Error> video_exit_error;
};

// The publisher's hold on a running capture. Destroying it stops capture.
class CaptureControl {
public:
    CaptureControl() = default;
    explicit CaptureControl(std::shared_ptr<CaptureShared> shared) : shared_(std::move(shared)) {}
    CaptureControl(CaptureControl&&) noexcept = default;
    CaptureControl& operator=(CaptureControl&& other) noexcept;
    CaptureControl(const CaptureControl&) = delete;
    CaptureControl& operator=(const CaptureControl&) = delete;
    ~CaptureControl();

    // The next tick that has a picture encodes it as a keyframe.
    void request_keyframe();
    // From the next tick on, the video aims at `kbps` with `fps` pictures a second (at most the
    // stream's own rate). An encoder that cannot change its rate keeps the one it started with.
    void set_rate(uint32_t kbps, uint32_t fps);
    struct Rate {
        uint32_t kbps = 0;  // 0 until the encoder is open
        uint32_t fps = 0;
        bool adapts = true;
    };
    // What the video runs at now.
    Rate rate() const;
    // Ends both threads and waits for them: the video thread within about one frame interval plus
    // one encode, the audio thread within about 220 ms. A second call joins nothing.
    void stop();
    // The video pipeline's error once it has failed (its channel has ended by then); nothing while
    // it runs or after a clean end.
    std::optional<Error> video_exit_error() const;

private:
    std::shared_ptr<CaptureShared> shared_;
};

struct CaptureHandle {
    CaptureControl control;
    Receiver<EncodedVideoUnit> video_receiver;
    Receiver<PcmPacket> audio_receiver;
};

// Starts the threads "orvelstream-video" and "orvelstream-audio" and returns at once, without
// waiting for either pipeline's start-up. width and height are the preset's picture size (the
// monitor is fitted into it); fps must be at least 1.
Result<CaptureHandle> start_capture(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps);

// The thread bodies (src/capture/video_pipeline.cpp and src/capture/pulse/audio_pipeline.cpp).
// Each returns success after a stop (the video pipeline also when its receiver is gone) and an
// error when its start-up fails.
Status run_video_pipeline(uint32_t preset_width, uint32_t preset_height, uint32_t fps,
                          std::shared_ptr<CaptureShared> shared, Sender<EncodedVideoUnit> video_sender);
Status run_audio_pipeline(std::shared_ptr<CaptureShared> shared, Sender<PcmPacket> audio_sender);

}  // namespace orvel
