// Drives the aiortc receiver (tests/fixtures/aiortc-receiver/whip_receiver.py: a WHIP endpoint in
// front of Python's aiortc, a WebRTC stack of its own) from C++ tests. The receiver runs as a child
// process, optionally inside another network namespace, and is commanded over its standard input,
// so a test can drive it wherever it runs.
//
//   auto receiver = AiortcReceiver::start();
//   publish to receiver.value()->whip_url() ...
//   receiver.value()->request_keyframe();
//   auto summary = receiver.value()->summary();   // JSON, see whip_receiver.py
//
// Not thread-safe: one test thread drives it.
#pragma once

#include <sys/types.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace orvel::testing {

struct AiortcReceiverOptions {
    // Put in front of the command line, e.g. {"ip", "netns", "exec", "name"}.
    std::vector<std::string> prefix;
    // The address the WHIP endpoint listens on and names in whip_url().
    std::string host = "127.0.0.1";
    // The receiver's ICE servers, in the browser's iceServers form (a JSON list); empty: none.
    std::string ice_servers_json;
};

class AiortcReceiver {
public:
    // Starts the receiver and waits (at most 20 s) until its WHIP endpoint listens.
    static Result<std::unique_ptr<AiortcReceiver>> start(const AiortcReceiverOptions& options = {});
    ~AiortcReceiver();
    AiortcReceiver(const AiortcReceiver&) = delete;
    AiortcReceiver& operator=(const AiortcReceiver&) = delete;

    const std::string& whip_url() const { return whip_url_; }
    int port() const { return port_; }

    // What the current session received so far (null before the first offer).
    Result<nlohmann::json> summary();
    // Sends one picture-loss request to the video sender.
    Status request_keyframe();
    // Ends the receiver and returns its last summary.
    Result<nlohmann::json> stop();

private:
    AiortcReceiver() = default;
    void read_stdout();
    // Writes `command` and waits (at most 10 s) for the next reply that carries `key`.
    Result<nlohmann::json> ask(const std::string& command, const std::string& key);

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string whip_url_;
    int port_ = 0;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<nlohmann::json> lines_;
    bool eof_ = false;
};

}  // namespace orvel::testing
