#include "capture/capture.h"

#include <string>
#include <system_error>

#include "core/log.h"
#include "core/named_thread.h"

namespace orvel {

namespace {

constexpr const char* kVideoThreadName = "orvelstream-video";
constexpr const char* kAudioThreadName = "orvelstream-audio";

// Waits for the thread in `slot`, unless the caller is that very thread (the last hold on the
// capture dropped from inside a pipeline): joining itself would never return, so it is let go.
void join_slot(std::mutex& mutex, std::optional<std::thread>& slot) {
    std::lock_guard lock(mutex);
    if (!slot) return;
    std::thread thread = std::move(*slot);
    slot.reset();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return;
    }
    thread.join();
}

}  // namespace

CaptureControl& CaptureControl::operator=(CaptureControl&& other) noexcept {
    if (this != &other) {
        if (shared_) stop();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

CaptureControl::~CaptureControl() {
    if (shared_) stop();
}

void CaptureControl::set_rate(uint32_t kbps, uint32_t fps) {
    if (!shared_) return;
    shared_->target_kbps.store(kbps, std::memory_order_relaxed);
    shared_->target_fps.store(fps, std::memory_order_relaxed);
}

CaptureControl::Rate CaptureControl::rate() const {
    if (!shared_) return {};
    return {shared_->running_kbps.load(std::memory_order_relaxed), shared_->running_fps.load(std::memory_order_relaxed),
            shared_->adapts_rate.load(std::memory_order_relaxed)};
}

void CaptureControl::request_keyframe() {
    if (shared_) shared_->keyframe_requested.store(true);
}

std::optional<Error> CaptureControl::video_exit_error() const {
    if (!shared_) return std::nullopt;
    std::lock_guard lock(shared_->exit_mutex);
    return shared_->video_exit_error;
}

void CaptureControl::stop() {
    if (!shared_) return;
    shared_->stop_requested.store(true);
    join_slot(shared_->video_mutex, shared_->video_thread);
    join_slot(shared_->audio_mutex, shared_->audio_thread);
    log::info(log::target::capture, "[OrvelStream/win] capture stopped");
}

Result<CaptureHandle> start_capture(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps) {
    // The frame interval is 1 s / fps; a zero would divide by zero deep in the video thread.
    if (fps == 0) return Error("the frame rate must be at least 1 fps");

    auto [video_sender, video_receiver] = unbounded_channel<EncodedVideoUnit>();
    auto [audio_sender, audio_receiver] = unbounded_channel<PcmPacket>();
    auto shared = std::make_shared<CaptureShared>(bitrate_kbps);

    auto video = start_named_thread(kVideoThreadName, [width, height, fps, shared,
                                                       sender = std::move(video_sender)]() mutable {
        // The channel ends only after the failure is logged and kept: a copy of the sender holds it open.
        Sender<EncodedVideoUnit> holds_channel = sender;
        Status result = run_video_pipeline(width, height, fps, shared, std::move(sender));
        if (!result.ok()) {
            log::error(log::target::capture, "[OrvelStream/win] video pipeline exited: {}", result.error().full_text());
            std::lock_guard lock(shared->exit_mutex);
            shared->video_exit_error = result.error();
        }
    });
    if (!video.ok()) return video.error();

    auto audio = start_named_thread(kAudioThreadName, [shared, sender = std::move(audio_sender)]() mutable {
        // As for video: whoever sees the channel end finds the cause already logged.
        Sender<PcmPacket> holds_channel = sender;
        Status result = run_audio_pipeline(std::move(shared), std::move(sender));
        if (!result.ok()) {
            log::error(log::target::capture, "[OrvelStream/win] audio pipeline exited: {}", result.error().full_text());
        }
    });
    if (!audio.ok()) {
        // The video thread runs on without a handle; its receiver goes with the unreturned handle,
        // so it ends at its first delivery.
        video.value().detach();
        return audio.error();
    }

    {
        std::lock_guard lock(shared->video_mutex);
        shared->video_thread = std::move(video.value());
    }
    {
        std::lock_guard lock(shared->audio_mutex);
        shared->audio_thread = std::move(audio.value());
    }
    log::info(log::target::capture, "[OrvelStream/win] capture started {}x{} @ {}fps, {} kbps", width, height, fps,
              bitrate_kbps);
    return CaptureHandle{CaptureControl(std::move(shared)), std::move(video_receiver), std::move(audio_receiver)};
}

}  // namespace orvel
