// Reading a child process's standard output as JSON lines (one object a line), as the test
// fixtures report their events. Runs on the caller's thread until the output ends.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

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

}  // namespace orvel::testing
