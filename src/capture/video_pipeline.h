// The pieces of the video thread: the latest-frame slot between the grabber and the encoder, and
// the pacing loop that encodes the newest picture on a fixed clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "capture/capture.h"
#include "encoder/h264_encoder.h"

namespace orvel {

// Hands the newest grabbed picture from the grabber (one writer) to the pacing loop (one reader)
// through a fixed set of buffers, named by index. With three buffers the writer always finds one
// that is neither the newest nor being encoded, so neither side waits for the other; with two it
// finds none while the reader holds the older picture and a newer one waits. The newest picture
// stays available until a newer one replaces it: with no new picture the loop sends the last one
// again (as a cheap repeat once the encoder has settled it, capture/still_screen.h). Pictures are
// numbered as they are published, so the reader can tell a new one from the last. The mutex is
// held only to read or swap an index.
class LatestFrameSlot {
public:
    explicit LatestFrameSlot(int buffer_count) : count_(buffer_count) {}

    // A buffer the writer may fill now.
    int begin_write() {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < count_; ++i) {
            const int candidate = (next_write_ + i) % count_;
            if (candidate != latest_ && candidate != reading_) {
                next_write_ = (candidate + 1) % count_;
                return candidate;
            }
        }
        return -1;  // two buffers: one is read, the other is the newest
    }
    // Makes the filled buffer the newest.
    void publish(int index) {
        std::lock_guard lock(mutex_);
        latest_ = index;
        latest_number_ = ++published_;
    }
    // The newest buffer, kept from the writer until end_read(); -1 while nothing was published.
    int begin_read() {
        std::lock_guard lock(mutex_);
        reading_ = latest_;
        reading_number_ = latest_number_;
        return reading_;
    }
    // Which picture begin_read() gave: pictures are numbered 1, 2, ... as they are published, so
    // the reader can tell a new picture from the one it had before. 0 before any.
    uint64_t reading_number() const {
        std::lock_guard lock(mutex_);
        return reading_number_;
    }
    // How many pictures were published so far.
    uint64_t published() const {
        std::lock_guard lock(mutex_);
        return published_;
    }
    void end_read() {
        std::lock_guard lock(mutex_);
        reading_ = -1;
    }

    // The reader says when its next tick is due (now_ns() clock), so that the writer can have a
    // fresh picture ready just before it instead of one up to an interval old.
    void announce_tick(uint64_t due_ns) {
        {
            std::lock_guard lock(mutex_);
            announced_ = due_ns;
        }
        tick_announced_.notify_one();
    }
    // Waits until a tick later than `after` is announced (and gives it), or until `timeout_ns` has
    // passed or wake_writer() was called (and gives 0).
    uint64_t wait_for_tick(uint64_t after, uint64_t timeout_ns) {
        std::unique_lock lock(mutex_);
        tick_announced_.wait_for(lock, std::chrono::nanoseconds(timeout_ns),
                                 [&] { return announced_ > after || writer_woken_; });
        writer_woken_ = false;
        return announced_ > after ? announced_ : 0;
    }
    void wake_writer() {
        {
            std::lock_guard lock(mutex_);
            writer_woken_ = true;
        }
        tick_announced_.notify_one();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable tick_announced_;
    uint64_t announced_ = 0;
    bool writer_woken_ = false;
    const int count_;
    int latest_ = -1;
    int reading_ = -1;
    int next_write_ = 0;
    uint64_t published_ = 0;
    uint64_t latest_number_ = 0;
    uint64_t reading_number_ = 0;
};

struct PacingHooks {
    // Encodes the picture in buffer `index` of the slot.
    std::function<Result<std::vector<EncodedFrame>>(int index, uint64_t timestamp_ns, bool force_keyframe)> encode;
    // Sends one access unit; false when the receiver is gone, which ends the loop.
    std::function<bool(EncodedFrame&&)> deliver;
    // Optional: true once the source can deliver no more pictures (a screen cast that the desktop
    // ended); the loop then leaves at the top of the next tick.
    std::function<bool()> source_ended;
    // Optional: the encoder is to aim at `kbps` with `fps` pictures a second from now on; false
    // when it cannot change its rate (the loop then keeps its own frame rate). Called only when
    // the shared targets change.
    std::function<bool(uint32_t kbps, uint32_t fps)> set_rate;
};

// Runs ticks every 1 s / fps until the stop flag is seen at the top of a tick or a delivery finds
// the receiver gone. Sleeps to absolute deadlines; after a slow tick the deadline is reset rather
// than chased. A keyframe is forced on the first tick after at least one second since the last
// periodic one, and on a tick that takes a pending request; a tick without a picture spends its
// decision. At the top of each tick it takes the shared rate targets: a lower frame rate
// lengthens the interval (never beyond `fps`), a new bitrate goes to the encoder, and
// running_kbps / running_fps say what it runs at.
// Sleeps until `deadline` on the now_ns() clock.
void sleep_until_ns(uint64_t deadline);

void run_pacing_loop(uint32_t fps, CaptureShared& shared, LatestFrameSlot& slot, const PacingHooks& hooks);

}  // namespace orvel
