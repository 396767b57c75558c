// Waiting in tests for something to happen, never for time to pass. Any thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace orvel::testing {

// Polls `done` every 50 ms until it holds, for at most `limit`; true when it held. The last look
// comes after the limit, so a condition that turns true just in time still counts.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

}  // namespace orvel::testing
