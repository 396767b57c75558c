// A small HTTP/1.1 server on 127.0.0.1 for the WHIP client tests: plain sockets on one thread. It
// answers every connection with the same raw response bytes (or never answers, to exercise time
// limits), or with what a responder makes of each request (a WHIP endpoint with its own rules),
// and records what each request carried, so tests can check method, headers and body.
#pragma once

#include "whip/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvel::testing {

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::vector<std::string> header_names() const {
        std::vector<std::string> names;
        for (const auto& h : headers) names.push_back(h.first);
        return names;
    }
    std::string header(const std::string& name) const {
        for (const auto& h : headers) {
            if (h.first == name) return h.second;
        }
        return {};
    }
};

class HttpTestServer {
public:
    // Answer: the response, then the connection closes. NeverAnswer: silence. Trickle: the
    // response, then one more byte every 100 ms for ever. Flood: the response, then endless bytes
    // as fast as the client takes them.
    enum class Mode { Answer, NeverAnswer, Trickle, Flood };

    explicit HttpTestServer(std::string raw_response, Mode mode = Mode::Answer)
        : response_(std::move(raw_response)), mode_(mode) {
        listen_fd_ = listen_on_loopback(port_);
        if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { run(); });
    }

    ~HttpTestServer() {
        char x = 1;
        (void)!::write(stop_pipe_[1], &x, 1);
        thread_.join();
        ::close(listen_fd_);
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
    }

    using Responder = std::function<std::string(const ReceivedRequest&)>;
    explicit HttpTestServer(Responder responder) : HttpTestServer(std::string()) {
        std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
    }

    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string& path_and_query) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
    }
    std::vector<ReceivedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // A port on 127.0.0.1 that nothing listens on (bound, then released).
    static uint16_t closed_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        return ntohs(addr.sin_port);
    }

private:
    // Waits for `fd` to be readable; false when the server is being stopped.
    bool wait_readable(int fd) const {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        while (true) {
            int n = ::poll(fds, 2, -1);
            if (n < 0) return false;
            if (fds[1].revents != 0) return false;
            if (fds[0].revents != 0) return true;
        }
    }

    void run() {
        while (wait_readable(listen_fd_)) {
            int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            serve(conn);
            ::close(conn);
        }
    }

    void serve(int conn) {
        std::string data;
        char buf[65536];
        size_t header_end = std::string::npos;
        size_t content_length = 0;
        ReceivedRequest request;
        while (true) {
            if (header_end == std::string::npos) {
                header_end = data.find("\r\n\r\n");
                if (header_end != std::string::npos) {
                    request = parse_head(data.substr(0, header_end));
                    std::string cl = request.header("content-length");
                    content_length = cl.empty() ? 0 : std::stoul(cl);
                }
            }
            if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
            if (!wait_readable(conn)) return;
            ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<size_t>(n));
        }
        request.body = data.substr(header_end + 4, content_length);
        Responder responder;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            responder = responder_;
        }
        const std::string response = responder ? responder(request) : response_;
        if (mode_ == Mode::NeverAnswer) {
            // Hold the connection open and silent until the client gives up or the test ends.
            while (wait_readable(conn)) {
                if (::recv(conn, buf, sizeof buf, 0) <= 0) return;
            }
            return;
        }
        size_t sent = 0;
        while (sent < response.size()) {
            ssize_t n = ::send(conn, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
        if (mode_ == Mode::Trickle || mode_ == Mode::Flood) {
            const std::string more(mode_ == Mode::Flood ? 65536 : 1, 'x');
            while (true) {
                pollfd fds[2] = {{conn, POLLOUT, 0}, {stop_pipe_[0], POLLIN, 0}};
                if (::poll(fds, 2, mode_ == Mode::Flood ? -1 : 100) < 0 || fds[1].revents != 0) return;
                if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return;
                if (mode_ == Mode::Trickle && fds[0].revents == 0) continue;
                if (::send(conn, more.data(), more.size(), MSG_NOSIGNAL) <= 0) return;
                if (mode_ == Mode::Trickle) ::poll(nullptr, 0, 100);
            }
        }
        ::shutdown(conn, SHUT_WR);
        // Let the client read everything before the socket closes under it.
        while (wait_readable(conn)) {
            if (::recv(conn, buf, sizeof buf, 0) <= 0) return;
        }
    }

    static ReceivedRequest parse_head(const std::string& head) {
        ReceivedRequest r;
        size_t line_end = head.find("\r\n");
        std::string request_line = head.substr(0, line_end);
        size_t sp1 = request_line.find(' ');
        size_t sp2 = request_line.find(' ', sp1 + 1);
        r.method = request_line.substr(0, sp1);
        r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(pos, end - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                size_t v = colon + 1;
                while (v < line.size() && line[v] == ' ') ++v;
                r.headers.emplace_back(name, line.substr(v));
            }
            pos = end + 2;
        }
        return r;
    }

    std::string response_;
    Mode mode_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    Responder responder_;
};

// "HTTP/1.1 <status>\r\n" + header lines + Content-Length + blank line + body.
inline std::string http_response(const std::string& status_line, const std::vector<std::string>& headers,
                                 const std::string& body) {
    std::string out = "HTTP/1.1 " + status_line + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

}  // namespace orvel::testing
