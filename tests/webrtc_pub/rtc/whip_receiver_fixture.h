// Drives the WHIP receiver fixture (tests/fixtures/whip-receiver: a werift peer in Node.js) from
// C++ tests: start it on a free port, post offers, ask it for keyframes, read what it received.
#pragma once

#include <sys/types.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "support/json_lines.h"

namespace orvel::testing {

struct HttpResponse {
    long status = 0;
    std::string body;
    std::string location;  // empty when the response had no Location header
    std::string content_type;
};

// One plain HTTP request (no redirects). `timeout` bounds the whole exchange.
Result<HttpResponse> http_request(std::string_view method, const std::string& url, const std::string& body = {},
                                  const std::string& content_type = {},
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

class WhipReceiver {
public:
    // Starts `node whip-receiver.js --port 0 --summary <tmp> <extra_args...>` and waits (at most
    // 20 s) for its "listening" line. The output directory (--out-dir) is out_dir().
    static Result<std::unique_ptr<WhipReceiver>> start(std::vector<std::string> extra_args = {});
    ~WhipReceiver();

    const std::string& whip_url() const { return whip_url_; }
    const std::string& control_url() const { return control_url_; }
    const std::string& out_dir() const { return dir_; }
    int port() const { return port_; }

    Result<HttpResponse> post_offer(const std::string& sdp);
    // Resolves a Location value against the receiver's base URL.
    std::string resolve(const std::string& location) const;

    Result<nlohmann::json> summary();
    // {"offer": text, "answer": text} of the last POST.
    Result<nlohmann::json> sdp();
    // Sends `count` keyframe requests ("pli" or "fir") in one RTCP packet.
    Status request_keyframes(int count, std::string_view kind = "pli");
    // Sends one generic NACK asking again for these video sequence numbers.
    Status request_retransmission(const std::vector<uint16_t>& seqs);

    // Polls the summary (every 50 ms) until `pred` holds or `timeout` passes; returns the last
    // summary either way (check with pred again).
    nlohmann::json wait_for(const std::function<bool(const nlohmann::json&)>& pred, std::chrono::milliseconds timeout);

    // The event lines ({"event": ...}) printed so far.
    std::vector<nlohmann::json> events() const;

    // Freezes (SIGSTOP) and thaws (SIGCONT) the receiver process: a peer that falls silent and
    // comes back. kill() ends it at once (SIGKILL), as a vanished peer.
    void pause();
    void resume();
    void kill();

    // Asks the receiver to quit, waits for it, and returns the summary it wrote.
    Result<nlohmann::json> stop();

private:
    WhipReceiver() = default;
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::string dir_;
    std::string summary_path_;
    std::string whip_url_;
    std::string control_url_;
    std::string base_url_;
    int port_ = 0;
    JsonLineLog events_;  // what the receiver reports on its standard output
    std::thread reader_;  // fills events_; joined before events_ goes
};

}  // namespace orvel::testing
