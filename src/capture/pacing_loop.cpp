/*
 * Drives the encoder at a steady rate: each tick waits for an absolute deadline, takes over new
 * rate targets, decides about a keyframe, reads a picture from the slot, and encodes and delivers
 * it through the hooks. The loop ends on a stop request, when the source ends, or when a delivery
 * finds no receiver. A failed encode is only logged.
 */
#include "capture/video_pipeline.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

#include "core/log.h"

namespace orvel {

namespace {
constexpr uint64_t kSecondNs = 1'000'000'000ULL;
}  // namespace

void sleep_until_ns(uint64_t deadline) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline / kSecondNs);
    ts.tv_nsec = static_cast<long>(deadline % kSecondNs);
    // The deadline is absolute, so a sleep cut short by a signal resumes with the same value and
    // does not grow longer.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void run_pacing_loop(uint32_t fps, CaptureShared& shared, LatestFrameSlot& slot, const PacingHooks& hooks) {
    uint32_t running_fps = fps;
    uint32_t running_kbps = shared.bitrate_kbps;
    shared.running_fps.store(running_fps, std::memory_order_relaxed);
    shared.running_kbps.store(running_kbps, std::memory_order_relaxed);
    // The targets this loop has acted on (0: the stream's own), so that the encoder hears only of changes.
    uint32_t seen_kbps = 0;
    uint32_t seen_fps = 0;
    // Whole nanoseconds, so 60 fps gives 16,666,666. fps must not be 0, which start_capture rules
    // out.
    uint64_t interval = kSecondNs / fps;
    uint64_t next_deadline = now_ns() + interval;
    // Any keyframe that goes out (periodic, asked for, or the encoder's own) restarts this count.
    uint64_t last_keyframe = now_ns();
    for (;;) {
        if (shared.stop_requested.load()) break;
        if (hooks.source_ended && hooks.source_ended()) break;
        if (now_ns() < next_deadline) sleep_until_ns(next_deadline);
        const uint32_t want_kbps = shared.target_kbps.load(std::memory_order_relaxed);
        const uint32_t want_fps = shared.target_fps.load(std::memory_order_relaxed);
        if ((want_kbps != seen_kbps || want_fps != seen_fps) && hooks.set_rate) {
            // Noted before the encoder answers, so a refused target is not tried again at each
            // tick; only a different one is.
            seen_kbps = want_kbps;
            seen_fps = want_fps;
            const uint32_t kbps = want_kbps != 0 ? want_kbps : shared.bitrate_kbps;
            // Never above the stream's own rate: with fps 60, a target of 90 gives 60, 30 gives 30
            // and 0 gives 60.
            const uint32_t rate = want_fps != 0 ? std::min(want_fps, fps) : fps;
            if (hooks.set_rate(kbps, rate)) {
                running_kbps = kbps;
                running_fps = rate;
            } else {
                shared.adapts_rate.store(false, std::memory_order_relaxed);
            }
            interval = kSecondNs / running_fps;
            shared.running_fps.store(running_fps, std::memory_order_relaxed);
            shared.running_kbps.store(running_kbps, std::memory_order_relaxed);
        }
        slot.announce_tick(next_deadline + interval);

        const bool requested = shared.keyframe_requested.exchange(false);
        bool force_keyframe = requested;
        const uint64_t now = now_ns();
        if (now - last_keyframe >= kSecondNs) {
            last_keyframe = now;
            force_keyframe = true;
        }

        const int index = slot.begin_read();
        // A negative index means nothing was taken, so end_read is not called on this path.
        if (index < 0) {
            next_deadline += interval;  // the decision of this tick is spent
            continue;
        }

        const uint64_t timestamp_ns = now_ns();
        auto encoded = hooks.encode(index, timestamp_ns, force_keyframe);
        bool receiver_gone = false;
        if (!encoded.ok()) {
            log::warn(log::target::screen, "[OrvelStream/win] encode failed: {}", encoded.error().full_text());
        } else {
            for (EncodedFrame& frame : encoded.value()) {
                if (frame.keyframe) last_keyframe = now;
                if (!hooks.deliver(std::move(frame))) {
                    receiver_gone = true;
                    break;
                }
            }
        }
        // Runs after a failed encode and a refused delivery too, so that each successful
        // begin_read gets its end_read.
        slot.end_read();
        if (receiver_gone) break;

        next_deadline += interval;
        const uint64_t after = now_ns();
        if (next_deadline < after) {
            // With a 16 ms interval, a tick due at 100 ms that finishes at 150 would leave 116 as
            // the next deadline; it becomes 166, and that replaces the 116 announced earlier.
            next_deadline = after + interval;  // missed ticks are skipped
            slot.announce_tick(next_deadline);
        }
    }
}

}  // namespace orvel
