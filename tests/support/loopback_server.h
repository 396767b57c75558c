// The listening half of the in-process test servers: a socket on 127.0.0.1 (or another of this
// machine's IPv4 addresses), one thread that accepts connections one at a time, counts them and
// hands each to the owner's handler, and a stop pipe that wakes every wait when the server goes
// away.
//
// Usage: hold a LoopbackServer as the LAST member of the server class (so it is destroyed, and its
// thread joined, before the members the handler uses) and call start() in the constructor's body;
// an owner that frees what the handler uses in its destructor's body calls stop() first.
// The handler runs on the server thread; the connection is closed after it returns.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "support/loopback.h"

namespace orvel::testing {

class LoopbackServer {
public:
    explicit LoopbackServer(std::string ipv4 = "127.0.0.1") : host_(std::move(ipv4)) {
        listen_fd_ = listen_on_loopback(port_, host_.c_str());
        if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
            ::close(listen_fd_);
            throw std::runtime_error("pipe");
        }
    }
    ~LoopbackServer() {
        stop();
        ::close(listen_fd_);
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    void start(std::function<void(int connection)> serve) {
        serve_ = std::move(serve);
        thread_ = std::thread([this] { run(); });
    }

    // Wakes every wait and joins the thread. For an owner that must release what the handler uses
    // in its destructor's body, before its members go. Idempotent.
    void stop() {
        char x = 1;
        (void)!::write(stop_pipe_[1], &x, 1);
        if (thread_.joinable()) thread_.join();
    }

    uint16_t port() const { return port_; }
    std::string url(const std::string& scheme, const std::string& path) const {
        return scheme + "://" + host_ + ":" + std::to_string(port_) + path;
    }
    // Connections accepted so far, whether or not anything came over them.
    int connections() const { return connections_.load(); }

    // Waits for `fd` to be readable; false when the server is being stopped.
    bool wait_readable(int fd) const { return wait_for(fd, POLLIN, -1) > 0; }

    // Waits up to `timeout_ms` (-1: for ever) for `events` on `fd`: 1 when they came (or the peer
    // went away), 0 on timeout, -1 when the server is being stopped.
    int wait_for(int fd, short events, int timeout_ms) const {
        pollfd fds[2] = {{fd, events, 0}, {stop_pipe_[0], POLLIN, 0}};
        while (true) {
            const int n = ::poll(fds, 2, timeout_ms);
            if (n < 0 || fds[1].revents != 0) return -1;
            if (n == 0) return 0;
            if (fds[0].revents != 0) return 1;
        }
    }

private:
    void run() {
        while (wait_readable(listen_fd_)) {
            const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            ++connections_;
            serve_(conn);
            ::close(conn);
        }
    }

    std::string host_;
    std::atomic<int> connections_{0};
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::function<void(int)> serve_;
    std::thread thread_;
};

}  // namespace orvel::testing
