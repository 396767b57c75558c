// Drives the browser receiver (tests/fixtures/browser-receiver: Debian's Chromium answering WHIP
// offers with its own WebRTC stack and playing the stream) from C++ tests and benchmarks: start it,
// hand its WHIP address to the publisher, read what the viewer's browser saw.
#pragma once

#include <sys/types.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "support/json_lines.h"

namespace orvel::testing {

class BrowserReceiver {
public:
    struct Options {
        // The width of the desktop being streamed, for reading the time-code scene's pattern.
        int screen_width = 1920;
        // The browser plays the stream's sound into the sound server PULSE_SERVER names; muted
        // otherwise.
        bool play_sound = false;
    };
    // Starts the browser (at most 60 s for it to come up).
    static Result<std::unique_ptr<BrowserReceiver>> start(const Options& options);
    static Result<std::unique_ptr<BrowserReceiver>> start() { return start(Options{}); }
    ~BrowserReceiver();  // closes the browser

    const std::string& whip_url() const { return whip_url_; }

    // The page's statistics and measurements so far:
    //   {now, state, rttMs, video: {inbound-rtp fields}, audio: {...},
    //    measured: {frames: [[drawnMs, shownMs], ...], presented, unreadable, maxGapMs,
    //               flashes: [[drawnMs, shownMs], ...]}}
    Result<nlohmann::json> stats();
    // The same, and the page's measurements start afresh.
    Result<nlohmann::json> take();
    // The event lines printed so far ("offer", "answer", "delete", ...).
    std::vector<nlohmann::json> events() const;

private:
    BrowserReceiver() = default;
    Result<nlohmann::json> control(const char* method, const char* what);

    pid_t pid_ = -1;
    int stdin_fd_ = -1;  // closing it makes the receiver quit
    int stdout_fd_ = -1;
    std::string whip_url_;
    std::string control_url_;
    JsonLineLog events_;  // what the receiver reports on its standard output
    std::thread reader_;  // fills events_; joined before events_ goes
};

}  // namespace orvel::testing
