// Reading a child process's standard output as JSON lines (one object a line), as the test
// fixtures report their events: read_json_lines() hands each to a callback on the caller's
// thread; JsonLineLog keeps them for any thread to look at and wait for.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvel::testing {

// Hands every line of `fd` that parses as JSON to `on_object`, in order; other lines (a stray
// message of a library) are passed over. Returns when `fd` reaches its end or fails.
inline void read_json_lines(int fd, const std::function<void(nlohmann::json)>& on_object) {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            auto j = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
            pending.erase(0, nl + 1);
            if (!j.is_discarded()) on_object(std::move(j));
        }
    }
}

// The lines a child reported so far, in order. read_until_end() runs on a reader thread of the
// owner; the others may be called from any thread.
class JsonLineLog {
public:
    // Reads `fd` until it ends, keeping every JSON line, then marks the log ended.
    void read_until_end(int fd) {
        read_json_lines(fd, [this](nlohmann::json j) {
            std::lock_guard lock(mu_);
            lines_.push_back(std::move(j));
            changed_.notify_all();
        });
        std::lock_guard lock(mu_);
        ended_ = true;
        changed_.notify_all();
    }

    // The first line whose "event" is `event`, once there is one; nullopt when the output ended
    // or `limit` passed first.
    std::optional<nlohmann::json> wait_for_event(const std::string& event, std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        std::optional<nlohmann::json> found;
        changed_.wait_for(lock, limit, [&] {
            for (const auto& line : lines_) {
                if (line.value("event", "") == event) {
                    found = line;
                    return true;
                }
            }
            return ended_;
        });
        return found;
    }

    std::vector<nlohmann::json> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> lines_;
    bool ended_ = false;
};

}  // namespace orvel::testing
