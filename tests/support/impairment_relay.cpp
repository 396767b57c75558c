/*
 * Stands between a WHIP publisher and the real endpoint, so that a test can lose, delay, slow down
 * or cut the media. An HTTP thread forwards the publisher's offer without its candidates and hands
 * back the answer with the relay's address in it, which leads the media through here. A second
 * thread receives the datagrams, lets admit() drop each one or give it a leaving time, and sends
 * them from a queue ordered by that time. The answer also supplies the target for upward packets,
 * so those that come before it are discarded. Settings and counters are shared with the caller
 * under one mutex.
 */
#include "support/impairment_relay.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace orvel::testing {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Sockets here are bound to port 0, so the kernel has to be asked which port it chose.
uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Binds to a free port and leaves closing to the caller. The socket is non-blocking because
// receive() reads until nothing is left; a blocking one would stop the relay thread there.
Result<int> udp_socket(uint32_t bind_address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error::last_os().context("socket");
    // Room for bursts (a keyframe is a few hundred packets) while the relay thread is busy.
    int size = 4 << 20;
    // The kernel may grant less than this; the results are ignored because a smaller buffer still
    // works.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(bind_address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return Error::last_os().context("bind");
    }
    return fd;
}

// The address the relay offers the publisher: this machine's first non-loopback IPv4 address, as
// ICE agents leave loopback candidates out (127.0.0.1 when there is none).
std::string advertised_address() {
    std::string found = "127.0.0.1";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test has to come first.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) ||
            !(i->ifa_flags & IFF_UP)) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
        break;
    }
    freeifaddrs(list);
    return found;
}

// Both sides are in network byte order, so they compare without conversion.
bool same(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// --- HTTP, just enough for the WHIP exchange ------------------------------------------------------

struct Upstream {
    // Stays 0 when no HTTP response came; `error` then says why.
    long status = 0;
    std::string body;
    std::string location;
    std::string error;
};

// curl aborts the transfer unless the callback returns the full number of bytes it was given.
size_t append_body(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// curl calls this once per header line, with data that has no terminating zero, hence the copy.
// Without a Location header the target string stays empty.
size_t read_location(char* data, size_t size, size_t n, void* user) {
    std::string line(data, size * n);
    if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
        std::string v = line.substr(9);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
        *static_cast<std::string*>(user) = v;
    }
    return size * n;
}

// Sends one request and waits for its response. An HTTP error status is still a completed transfer
// for curl, so callers have to check `status` as well as `error`.
Upstream forward(const std::string& method, const std::string& url, const std::string& body) {
    Upstream out;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        out.error = "curl_easy_init failed";
        return out;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // This runs on a thread of its own; curl must not use signals for its time limits there.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The destructor joins the thread that waits here, so this also bounds how long an
    // unresponsive upstream can hold it up.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_location);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.location);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/sdp");
    if (method == "POST") {
        // curl keeps just the pointer; `body` outlives the transfer because the caller holds it.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    } else {
        out.error = curl_easy_strerror(rc);
    }
    // The list has to live until the transfer is over, as curl does not copy it.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return out;
}

// "http://host:port/path" -> "http://host:port"
std::string origin_of(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return path == std::string::npos ? url : url.substr(0, path);
}

// Accepts both CRLF and bare LF and drops empty lines; the functions that write SDP put CRLF back.
std::vector<std::string> sdp_lines(const std::string& sdp) {
    std::vector<std::string> lines;
    std::istringstream in(sdp);
    std::string l;
    while (std::getline(in, l)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty()) lines.push_back(l);
    }
    return lines;
}

// The answerer's first IPv4 UDP candidate of component 1: where the relay sends to.
std::optional<sockaddr_in> answer_target(const std::string& sdp) {
    for (const auto& l : sdp_lines(sdp)) {
        if (!l.starts_with("a=candidate:")) continue;
        // 12 is the length of "a=candidate:"; what follows is separated by spaces, in the order
        // read here.
        std::istringstream f(l.substr(12));
        std::string foundation, component, transport, priority, address, port;
        f >> foundation >> component >> transport >> priority >> address >> port;
        if (component != "1" || strcasecmp(transport.c_str(), "udp") != 0) continue;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // IPv6 addresses and host names fail to parse as IPv4 and are passed over for the next
        // candidate.
        if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) continue;
        a.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
        return a;
    }
    return std::nullopt;
}

// The offer as the receiver may see it: without the publisher's own candidates, which a receiver
// on this machine could reach directly, past the relay (a NAT hides them just so).
std::string offer_without_candidates(const std::string& sdp) {
    std::string out;
    for (const auto& l : sdp_lines(sdp)) {
        if (l.starts_with("a=candidate:") || l == "a=end-of-candidates") continue;
        out += l + "\r\n";
    }
    return out;
}

// The answer with the relay as the answerer's only address.
std::string rewrite_answer(const std::string& sdp, const std::string& relay_address, uint16_t relay_port) {
    const std::string candidate =
        "a=candidate:1 1 udp 2130706431 " + relay_address + " " + std::to_string(relay_port) + " typ host";
    std::string out;
    bool in_media = false;
    // Candidates belong to a media section, so they are added when the next "m=" line or the end
    // of the SDP closes one. The session part before the first "m=" gets none.
    auto end_section = [&] {
        if (in_media) out += candidate + "\r\na=end-of-candidates\r\n";
    };
    for (const auto& l : sdp_lines(sdp)) {
        if (l.starts_with("a=candidate:") || l == "a=end-of-candidates") continue;
        if (l.starts_with("m=")) {
            end_section();
            in_media = true;
            // "m=<kind> <port> ..." -> the relay's port
            const size_t sp1 = l.find(' '), sp2 = l.find(' ', sp1 + 1);
            // With relay port 40000, "m=video 9 UDP/TLS/RTP/SAVPF 96" becomes "m=video 40000
            // UDP/TLS/RTP/SAVPF 96": the text up to and including the first space, the new port,
            // then the rest from the second space on.
            out += l.substr(0, sp1 + 1) + std::to_string(relay_port) + l.substr(sp2) + "\r\n";
            continue;
        }
        if (l.starts_with("c=IN IP4 ")) {
            out += "c=IN IP4 " + relay_address + "\r\n";
            continue;
        }
        out += l + "\r\n";
    }
    end_section();
    return out;
}

}  // namespace

class ImpairmentRelay::Impl {
public:
    explicit Impl(std::string upstream) : upstream_(std::move(upstream)), rng_(std::random_device{}()) {}

    // The threads are joined before any descriptor is closed, since they poll and send on them,
    // and `mappings_` belongs to the relay thread until it has ended. This also cleans up after a
    // start() that failed halfway: unopened descriptors are -1 and unstarted threads are not
    // joinable.
    ~Impl() {
        stop_.store(true);
        wake();
        if (udp_thread_.joinable()) udp_thread_.join();
        if (http_thread_.joinable()) http_thread_.join();
        for (int fd : {publisher_fd_, http_fd_, wake_[0], wake_[1]}) {
            if (fd >= 0) close(fd);
        }
        for (auto& m : mappings_) close(m.fd);
    }

    // The threads start last because they read the descriptors without a lock, so these must not
    // change afterwards.
    Status start() {
        auto pub = udp_socket(INADDR_ANY);
        if (!pub.ok()) return pub.error();
        publisher_fd_ = pub.value();
        // Non-blocking at both ends: relay_loop() empties the pipe by reading until it fails, and
        // wake() must not hang on a full one.
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Error::last_os().context("pipe");
        http_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the kernel choose, so several relays can run side by side.
        sockaddr_in a = loopback(0);
        if (http_fd_ < 0 || bind(http_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(http_fd_, 8) != 0) {
            return Error::last_os().context("the relay's WHIP address");
        }
        whip_url_ = "http://127.0.0.1:" + std::to_string(port_of(http_fd_)) + "/whip";
        udp_thread_ = std::thread([this] { relay_loop(); });
        http_thread_ = std::thread([this] { http_loop(); });
        return {};
    }

    const std::string& whip_url() const { return whip_url_; }

    // Applies to packets that arrive from now on; those already queued keep their leaving time.
    void set(const Impairment& i) {
        std::lock_guard lock(mu_);
        impairment_ = i;
    }

    // Without `until` the state holds until the next call. Each call replaces the earlier end
    // time, so a plain cut also cancels a timed one.
    void cut(bool on, std::optional<Clock::time_point> until) {
        std::lock_guard lock(mu_);
        cut_ = on;
        cut_until_ = until;
    }

    RelayCounters counters() const {
        std::lock_guard lock(mu_);
        return counters_;
    }

private:
    // One address the publisher sends from, and the socket that speaks for it towards the receiver.
    struct Mapping {
        // Mappings are added but not removed while the relay runs, so their index stays valid for
        // packets waiting in the queue.
        sockaddr_in publisher;
        int fd;
    };
    struct Scheduled {
        Clock::time_point at;
        uint64_t order;
        bool up;
        size_t mapping;
        std::vector<uint8_t> bytes;
        // Reversed for the priority queue, which puts its greatest element on top: with
        // std::greater that is the earliest packet. Equal times go by arrival, so order 4 leaves
        // before order 5; the queue alone would not keep them in sequence.
        bool operator>(const Scheduled& o) const { return at != o.at ? at > o.at : order > o.order; }
    };

    void wake() {
        const char x = 1;
        (void)!write(wake_[1], &x, 1);
    }

    // Call with `mu_` held. No timer ends a timed cut; the first packet that arrives after its end
    // does.
    bool is_cut(Clock::time_point now) {
        if (cut_until_ && now >= *cut_until_) {
            cut_ = false;
            cut_until_.reset();
        }
        return cut_;
    }

    // Decides a packet's fate: dropped, or when it leaves the relay.
    std::optional<Clock::time_point> admit(bool up, size_t bytes, Clock::time_point now) {
        std::lock_guard lock(mu_);
        if (up) {
            // Counted before any decision, so these totals include packets that are then cut, lost
            // or dropped for a full buffer.
            ++counters_.up_packets;
            counters_.up_bytes += bytes;
        } else {
            ++counters_.down_packets;
        }
        if (is_cut(now)) {
            ++(up ? counters_.up_cut : counters_.down_cut);
            return std::nullopt;
        }
        // The draw is at least 0 and below 1, so a loss of 1 drops every packet that gets here.
        if (impairment_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < impairment_.loss) {
            ++(up ? counters_.up_lost : counters_.down_lost);
            return std::nullopt;
        }
        Clock::time_point leave = now;
        if (up && impairment_.rate_kbps > 0) {
            // The link sends one packet after the other at its rate; what waits longer than its
            // buffer allows is dropped.
            const auto on_link =
                std::chrono::nanoseconds(static_cast<int64_t>(bytes) * 8'000'000 / impairment_.rate_kbps);
            // A free link starts at once, and idle time earns no credit. At 2000 kbps a 1200-byte
            // packet takes 1200 * 8,000,000 / 2000 ns = 4.8 ms. If four arrive together on an idle
            // link with queue_ms 10, they would wait 0, 4.8, 9.6 and 14.4 ms: three are sent and
            // the fourth is dropped.
            const Clock::time_point free_at = std::max(now, link_free_at_);
            if (free_at - now > std::chrono::milliseconds(impairment_.queue_ms)) {
                // `link_free_at_` is left alone, so a dropped packet takes up no time on the link.
                ++counters_.up_overflow;
                return std::nullopt;
            }
            link_free_at_ = free_at + on_link;
            leave = link_free_at_;
        }
        int64_t delay_us = static_cast<int64_t>(impairment_.delay_ms) * 1000;
        if (impairment_.jitter_ms > 0) {
            const auto j = static_cast<int64_t>(impairment_.jitter_ms) * 1000;
            // Drawn for each packet on its own, so a later packet can overtake an earlier one in
            // the queue.
            delay_us += std::uniform_int_distribution<int64_t>(-j, j)(rng_);
        }
        // With a delay of 20 ms and a jitter of 30 ms the sum runs from -10 to 50 ms. The floor of
        // 0 keeps a packet from leaving before the link has finished sending it.
        return leave + std::chrono::microseconds(std::max<int64_t>(0, delay_us));
    }

    // Takes everything waiting on one socket. For upward packets the passed index is ignored and
    // found from the sender's address.
    void receive(int fd, bool up, size_t mapping_index) {
        uint8_t buf[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) return;
            if (up) {
                // The size stands for "not found", and it is also the index the new mapping gets
                // from push_back() below.
                mapping_index = mappings_.size();
                for (size_t i = 0; i < mappings_.size(); ++i) {
                    if (same(mappings_[i].publisher, from)) mapping_index = i;
                }
                if (mapping_index == mappings_.size()) {
                    // Each publisher address gets a socket of its own: the receiver sees separate
                    // senders, and the socket a reply arrives on tells which publisher address it
                    // is for.
                    auto s = udp_socket(INADDR_ANY);
                    if (!s.ok()) continue;
                    mappings_.push_back({from, s.value()});
                }
            } else if (!target_ || !same(from, *target_)) {
                continue;  // only the receiver speaks on the receiver's side
            }
            if (up) {
                std::lock_guard lock(mu_);
                // admit() is not reached, so these early packets appear in no counter.
                if (!target_) continue;  // no answer yet: nowhere to go
            }
            auto leave = admit(up, static_cast<size_t>(n), Clock::now());
            if (!leave) continue;
            queue_.push({*leave, order_++, up, mapping_index, std::vector<uint8_t>(buf, buf + n)});
        }
    }

    void relay_loop() {
        for (;;) {
            // Built anew each round because receive() may add mappings. A new socket is polled
            // from the next round on.
            std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {publisher_fd_, POLLIN, 0}};
            for (const auto& m : mappings_) fds.push_back({m.fd, POLLIN, 0});
            int timeout_ms = 100;
            if (!queue_.empty()) {
                const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(queue_.top().at - Clock::now());
                // Rounded up to whole milliseconds: 300 µs becomes 1. Rounding down would give 0
                // and keep the loop spinning until the packet is due.
                timeout_ms = wait.count() <= 0 ? 0 : static_cast<int>((wait.count() + 999) / 1000);
            }
            poll(fds.data(), fds.size(), std::min(timeout_ms, 100));
            if (stop_.load()) return;
            if (fds[0].revents & POLLIN) {
                char drain[64];
                while (read(wake_[0], drain, sizeof drain) > 0) {
                }
            }
            if (fds[1].revents & POLLIN) receive(publisher_fd_, true, 0);
            // Runs over the polled list, not `mappings_`, which may have grown just above. The
            // first two entries are the pipe and the publisher's socket, hence i - 2.
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents & POLLIN) receive(fds[i].fd, false, i - 2);
            }
            const Clock::time_point now = Clock::now();
            while (!queue_.empty() && queue_.top().at <= now) {
                // Both references point into the containers, so pop() has to wait until the packet
                // is sent.
                const Scheduled& p = queue_.top();
                const Mapping& m = mappings_[p.mapping];
                std::optional<sockaddr_in> to;
                {
                    std::lock_guard lock(mu_);
                    to = p.up ? target_ : std::optional<sockaddr_in>(m.publisher);
                    ++(p.up ? counters_.up_sent : counters_.down_sent);
                }
                if (to) {
                    // Upward packets leave by the mapping's socket. Downward ones leave by the
                    // socket whose port the answer names, the address the publisher expects to
                    // hear from.
                    sendto(p.up ? m.fd : publisher_fd_, p.bytes.data(), p.bytes.size(), 0,
                           reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
                }
                queue_.pop();
            }
        }
    }

    void http_loop() {
        while (!stop_.load()) {
            pollfd p{http_fd_, POLLIN, 0};
            // The wake pipe is not watched here, so this time limit is what lets the loop notice
            // `stop_`.
            if (poll(&p, 1, 100) <= 0) continue;
            const int c = accept4(http_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            serve(c);
            close(c);
        }
    }

    // One request per connection: POST /whip, DELETE /whip/resource.
    void serve(int c) {
        std::string in;
        char buf[8192];
        size_t header_end = std::string::npos;
        size_t body_length = 0;
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
            if (header_end == std::string::npos) {
                header_end = in.find("\r\n\r\n");
                if (header_end != std::string::npos) {
                    std::string lower = in.substr(0, header_end);
                    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    const size_t cl = lower.find("content-length:");
                    // 15 is the length of "content-length:", and strtoul() skips the space behind
                    // it. Without the header the body counts as empty.
                    if (cl != std::string::npos) body_length = std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
                }
            }
            if (header_end != std::string::npos && in.size() >= header_end + 4 + body_length) break;
        }
        if (header_end == std::string::npos) return;
        const std::string method = in.substr(0, in.find(' '));
        const std::string body = in.substr(header_end + 4, body_length);
        std::string response;
        if (method == "POST") {
            // An upstream failure leaves `target_` and the stored resource as they were.
            Upstream up = forward("POST", upstream_, offer_without_candidates(body));
            if (!up.error.empty() || up.status < 200 || up.status > 299) {
                response = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            } else {
                if (getenv("ORVEL_RELAY_DUMP")) std::fprintf(stderr, "%s\n", up.body.c_str());
                auto target = answer_target(up.body);
                {
                    // Set before the answer goes out, so the publisher's first packets already
                    // find their target. An answer without a usable candidate leaves it empty, and
                    // upward packets stay discarded.
                    std::lock_guard lock(mu_);
                    target_ = target;
                    upstream_resource_ =
                        up.location.starts_with("http") ? up.location : origin_of(upstream_) + up.location;
                }
                const std::string answer = rewrite_answer(up.body, advertised_address(), port_of(publisher_fd_));
                response =
                    "HTTP/1.1 201 Created\r\nContent-Type: application/sdp\r\nLocation: /whip/resource\r\n"
                    "Content-Length: " +
                    std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
            }
        } else if (method == "DELETE") {
            std::string resource;
            {
                // Copied so that the lock is free during the request; holding it would stall the
                // relay thread in admit().
                std::lock_guard lock(mu_);
                resource = upstream_resource_;
            }
            Upstream up = forward("DELETE", resource, "");
            // A status of 0 means no response came from upstream and is reported as 502.
            response = "HTTP/1.1 " + std::to_string(up.status ? up.status : 502) +
                       " Done\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        } else {
            response = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        (void)!send(c, response.data(), response.size(), MSG_NOSIGNAL);
    }

    const std::string upstream_;
    std::string whip_url_;
    // -1 marks a descriptor as not opened, which the destructor relies on.
    int publisher_fd_ = -1;
    int http_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread udp_thread_;
    std::thread http_thread_;

    // Relay thread only.
    std::vector<Mapping> mappings_;
    std::priority_queue<Scheduled, std::vector<Scheduled>, std::greater<>> queue_;
    uint64_t order_ = 0;

    mutable std::mutex mu_;  // what follows
    std::mt19937_64 rng_;
    Impairment impairment_;
    bool cut_ = false;
    std::optional<Clock::time_point> cut_until_;
    // Starts far in the past, so the link counts as idle for the first packet.
    Clock::time_point link_free_at_{};
    std::optional<sockaddr_in> target_;
    std::string upstream_resource_;
    RelayCounters counters_;
};

Result<std::unique_ptr<ImpairmentRelay>> ImpairmentRelay::start(const std::string& upstream_whip_url) {
    auto impl = std::make_unique<Impl>(upstream_whip_url);
    // On failure `impl` goes out of scope and its destructor closes what start() had opened.
    if (Status st = impl->start(); !st.ok()) return st.error();
    return std::unique_ptr<ImpairmentRelay>(new ImpairmentRelay(std::move(impl)));
}

ImpairmentRelay::ImpairmentRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting the Impl needs its complete type.
ImpairmentRelay::~ImpairmentRelay() = default;
const std::string& ImpairmentRelay::whip_url() const { return impl_->whip_url(); }
void ImpairmentRelay::set(const Impairment& impairment) { impl_->set(impairment); }
void ImpairmentRelay::cut(bool on) { impl_->cut(on, std::nullopt); }
void ImpairmentRelay::cut_for(std::chrono::milliseconds duration) {
    // The end is fixed at the time of this call; is_cut() compares it with each packet's arrival.
    impl_->cut(true, std::chrono::steady_clock::now() + duration);
}
RelayCounters ImpairmentRelay::counters() const { return impl_->counters(); }

}  // namespace orvel::testing
