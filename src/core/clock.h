#pragma once

#include <cstdint>
#include <ctime>

namespace orvel {

// Nanoseconds on the monotonic clock. Both media streams are stamped with it, and latencies are
// measured against those stamps, so every part of the program must read this one clock.
inline uint64_t now_ns() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace orvel
