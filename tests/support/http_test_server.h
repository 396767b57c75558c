// A small HTTP/1.1 server on 127.0.0.1 for the tests of HTTP clients (the WHIP client, the
// publisher session, the updater): plain sockets on one thread. It answers every connection with
// the same raw response bytes (or never answers, to exercise time limits), or with what a
// responder makes of each request (a WHIP endpoint with its own rules), and records what each
// request carried, so tests can check method, headers and body.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback.h"
#include "support/loopback_server.h"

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
        : HttpTestServer(std::move(raw_response), mode, nullptr, "127.0.0.1") {}

    using Responder = std::function<std::string(const ReceivedRequest&)>;
    explicit HttpTestServer(Responder responder)
        : HttpTestServer(std::string(), Mode::Answer, std::move(responder), "127.0.0.1") {}
    // On another of this machine's IPv4 addresses (one of a private network namespace's, say).
    HttpTestServer(Responder responder, const std::string& ipv4)
        : HttpTestServer(std::string(), Mode::Answer, std::move(responder), ipv4) {}

    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    uint16_t port() const { return loop_.port(); }
    std::string url(const std::string& path_and_query) const { return loop_.url("http", path_and_query); }
    // Connections accepted, whether or not a request came over them.
    int connections() const { return loop_.connections(); }
    std::vector<ReceivedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // A port on 127.0.0.1 that nothing listens on (bound, then released).
    static uint16_t closed_port() { return free_port(); }

private:
    HttpTestServer(std::string raw_response, Mode mode, Responder responder, const std::string& ipv4)
        : response_(std::move(raw_response)), mode_(mode), responder_(std::move(responder)), loop_(ipv4) {
        loop_.start([this](int conn) { serve(conn); });
    }

    bool wait_readable(int fd) const { return loop_.wait_readable(fd); }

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
                const int ready = loop_.wait_for(conn, POLLOUT, mode_ == Mode::Flood ? -1 : 100);
                if (ready < 0) return;
                if (ready == 0) continue;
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
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    Responder responder_;
    LoopbackServer loop_;  // last: its thread stops before the members above go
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
