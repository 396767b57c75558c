// The per-second counters of one stream, written by the media tasks and read-and-reset once a
// second by the stats/IDR task, plus the media epoch: the capture-clock origin of both RTP clocks.
//
// Plain atomics, no lock: the stats task swaps each counter back while the writers keep adding, so
// a second's figures are approximate at the boundary, which is fine for statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace orvel::webrtc_pub {

inline constexpr uint64_t kNoGapYet = std::numeric_limits<uint64_t>::max();

// Raises `target` to `value` if larger (compare-and-swap loop).
inline void atomic_max(std::atomic<uint64_t>& target, uint64_t value) {
    uint64_t seen = target.load(std::memory_order_relaxed);
    while (value > seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Lowers `target` to `value` if smaller (compare-and-swap loop).
inline void atomic_min(std::atomic<uint64_t>& target, uint64_t value) {
    uint64_t seen = target.load(std::memory_order_relaxed);
    while (value < seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// One second's values, as the stats task took them.
struct CounterSnapshot {
    uint64_t video_units = 0;
    uint64_t video_keyframes = 0;
    uint64_t video_bytes = 0;
    uint64_t video_unit_bytes_max = 0;
    uint64_t video_write_us_sum = 0;
    uint64_t video_write_us_max = 0;
    uint64_t video_gap_us_min = kNoGapYet;
    uint64_t video_gap_us_max = 0;
    uint64_t audio_packets = 0;
    uint64_t audio_bytes = 0;
    uint64_t audio_write_us_sum = 0;
    uint64_t audio_write_us_max = 0;
    uint64_t audio_gap_us_max = 0;
};

struct StreamCounters {
    std::atomic<uint64_t> video_units{0};
    std::atomic<uint64_t> video_keyframes{0};
    std::atomic<uint64_t> video_bytes{0};
    std::atomic<uint64_t> video_unit_bytes_max{0};
    std::atomic<uint64_t> video_write_us_sum{0};
    std::atomic<uint64_t> video_write_us_max{0};
    std::atomic<uint64_t> video_gap_us_min{kNoGapYet};
    std::atomic<uint64_t> video_gap_us_max{0};
    std::atomic<uint64_t> audio_packets{0};
    std::atomic<uint64_t> audio_bytes{0};
    std::atomic<uint64_t> audio_write_us_sum{0};
    std::atomic<uint64_t> audio_write_us_max{0};
    std::atomic<uint64_t> audio_gap_us_max{0};
    // Never reset: once set it stays the origin of both RTP clocks for the session.
    std::atomic<uint64_t> media_epoch_ns{0};
    // Never reset either: the audio bitrate the stream adapts to (0: the one it started with),
    // set by the stats task, taken by the audio drain before its next frame.
    std::atomic<int32_t> opus_target_bps{0};

    // Reads and resets the thirteen per-second counters, one atomic swap each.
    CounterSnapshot take_second();

    // The first caller stores its timestamp as the epoch; every caller gets the stored value.
    uint64_t epoch_for(uint64_t timestamp_ns);
};

}  // namespace orvel::webrtc_pub
