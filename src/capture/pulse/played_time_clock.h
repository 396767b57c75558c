// Dates the packets of a sound recording by when their sound was played, on the now_ns() clock.
//
// The sound server's timing reports tell how long ago the next frame a record stream hands over
// was played. On the monitor of an output the answer is often negative: the monitor receives the
// sound when the output mixes it, the output's latency before the speaker plays it. A stamp can
// therefore lie after the moment the packet is read; that is right, since the picture of the same
// instant is only grabbed once it is on the screen. (libpulse's own interpolated latency is not
// used: in the first second of a monitor recording it is hundreds of milliseconds off while the
// output's latency settles.)
//
// Wake-ups and the server's figures jitter by milliseconds, so while the sound flows without a
// break the stamp continues from the previous packet (its stamp plus its duration) and only drifts
// slowly toward the measured time; that follows the sound card's clock without passing the jitter
// on. A break (an overflow, a hole, or a measurement far off) starts again from the measured time.
//
// Not thread-safe: one recording thread owns it. Pure arithmetic, no server needed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel {

// The recording's rate (frames per second).
inline constexpr uint32_t kPlayedRate = 48000;

// What the sound server last reported about a record stream's path, in microseconds.
struct ServerTiming {
    int64_t source_us = 0;     // captured by the device, not yet in the stream (0 for a monitor)
    int64_t sink_us = 0;       // for a monitor: mixed into the output, not yet played
    int64_t transport_us = 0;  // on its way from the server to us
};

// How long before now the sound of the next frame to read was played (negative: how long until
// it plays): the `queued_frames` that wait on our side of the stream were handed over after the
// transport and the capture device held them; on a monitor the output still holds the sound for
// its own latency before the speaker plays it. Without a report yet only our side is known.
inline int64_t played_age_ns(size_t queued_frames, const ServerTiming* timing) {
    auto age = static_cast<int64_t>(queued_frames * 1'000'000'000ULL / kPlayedRate);
    if (timing != nullptr) age += (timing->transport_us + timing->source_us - timing->sink_us) * 1000;
    return age;
}

class PlayedTimeClock {
public:
    // A measurement further than this from where the previous packet ends starts afresh.
    static constexpr int64_t kResyncNs = 50'000'000;
    // Each packet moves the stamp this fraction of the way toward the measured time.
    static constexpr int64_t kFollowDivisor = 16;

    // The stamp of a packet of `frames` frames whose first frame was played `age_ns` before
    // `now` (negative: it plays that long after `now`). `discontinuity`: the stream broke just
    // before this packet.
    uint64_t stamp(uint64_t now, int64_t age_ns, size_t frames, bool discontinuity) {
        const uint64_t measured = age_ns >= 0
                                      ? (static_cast<uint64_t>(age_ns) < now ? now - static_cast<uint64_t>(age_ns) : 0)
                                      : now + static_cast<uint64_t>(-age_ns);
        uint64_t ts = measured;
        if (next_ != 0 && !discontinuity) {
            const auto offset = static_cast<int64_t>(measured - next_);
            if (offset > -kResyncNs && offset < kResyncNs) {
                ts = next_ + static_cast<uint64_t>(offset / kFollowDivisor);
            }
        }
        next_ = ts + frames_to_ns(frames);
        return ts;
    }

    static uint64_t frames_to_ns(size_t frames) {
        return static_cast<uint64_t>(frames) * 1'000'000'000ULL / kPlayedRate;
    }

private:
    uint64_t next_ = 0;  // where the next packet continues, 0 before the first
};

}  // namespace orvel
