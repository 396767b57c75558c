// An update host on 127.0.0.1 inside the test process: answers GET requests from a table of paths,
// and can cut a body off halfway (the connection closes early, as a dropped download would).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace orvel::testing {

class UpdateHost {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::optional<size_t> cut_after;  // send only this many body bytes, then close
    };

    UpdateHost() {
        server_.start([this](int conn) { answer(conn); });
    }
    UpdateHost(const UpdateHost&) = delete;
    UpdateHost& operator=(const UpdateHost&) = delete;

    void serve(const std::string& path, Answer answer) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(answer);
    }
    std::string url(const std::string& path) const { return server_.url("http", path); }
    // The paths asked for so far, in order, and when each was asked for.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::chrono::steady_clock::time_point> request_times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    void answer(int conn) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!server_.wait_readable(conn)) return;
            const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<size_t>(n));
        }
        const size_t sp1 = head.find(' ');
        const size_t sp2 = head.find(' ', sp1 + 1);
        const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        Answer a{404, "not found", std::nullopt};
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(path);
            times_.push_back(std::chrono::steady_clock::now());
            if (auto it = routes_.find(path); it != routes_.end()) a = it->second;
        }
        std::string out = "HTTP/1.1 " + std::to_string(a.status) +
                          " X\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
        out += a.cut_after ? a.body.substr(0, *a.cut_after) : a.body;
        size_t sent = 0;
        while (sent < out.size()) {
            const ssize_t n = ::send(conn, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
        ::shutdown(conn, SHUT_WR);
        while (server_.wait_readable(conn)) {
            if (::recv(conn, buf, sizeof buf, 0) <= 0) return;
        }
    }

    mutable std::mutex mutex_;
    std::map<std::string, Answer> routes_;
    std::vector<std::string> requests_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    LoopbackServer server_;  // last: its thread is joined before the table it reads goes
};

}  // namespace orvel::testing
