// The connection's STUN/TURN servers with the real stack: candidates reported as webrtcbin finds
// them, and a TURN server (Debian's coturn, started here) added after gathering began yielding a
// relay candidate, with a credential that needs escaping.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop.h"
#include "webrtc_pub/rtc/peer_connection.h"

namespace {

using namespace orvel::rtc;
using namespace std::chrono_literals;

// The first IPv4 address that is not loopback: libnice gathers on no other.
std::string outside_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        if (std::string(text).rfind("127.", 0) != 0) found = text;
    }
    freeifaddrs(list);
    return found;
}

uint16_t free_udp_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

struct Collected {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<LocalCandidate> all;

    bool wait_for(const std::function<bool(const std::vector<LocalCandidate>&)>& done, std::chrono::seconds limit) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return done(all); });
    }
};

bool has(const std::vector<LocalCandidate>& all, const char* type) {
    for (const auto& c : all) {
        if (c.candidate.find(std::string(" typ ") + type) != std::string::npos) return true;
    }
    return false;
}

TEST(IceServers, RelayServerAddedAfterGatheringYieldsARelayCandidate) {
    const std::string address = outside_address();
    ASSERT_FALSE(address.empty()) << "needs a network interface other than loopback";
    const uint16_t port = free_udp_port();
    auto turn = orvel::testing::spawn(
        {"/usr/bin/turnserver", "-n", "--listening-ip=" + address, "--listening-port=" + std::to_string(port),
         "--relay-ip=" + address, "--user=relay@orvel:pa:ss/word", "--realm=orvel", "--lt-cred-mech", "--no-cli",
         "--no-tls", "--no-dtls", "--log-file=stdout"},
        {});
    ASSERT_TRUE(turn.ok()) << turn.error().full_text();
    std::this_thread::sleep_for(300ms);  // coturn binds its sockets

    auto created = PeerConnection::create("");
    ASSERT_TRUE(created.ok()) << created.error().full_text();
    auto pc = created.value();
    auto collected = std::make_shared<Collected>();
    pc->on_local_candidate([collected](const LocalCandidate& c) {
        std::lock_guard lock(collected->mu);
        collected->all.push_back(c);
        collected->cv.notify_all();
    });
    ASSERT_TRUE(pc->add_track(MediaKind::Video).ok());
    ASSERT_TRUE(pc->add_track(MediaKind::Audio).ok());
    auto offer = pc->create_offer();
    ASSERT_TRUE(offer.ok());
    ASSERT_TRUE(pc->set_local_description(offer.value()).ok());

    // Without servers: host candidates, then the end.
    ASSERT_TRUE(collected->wait_for([](const auto& all) { return !all.empty() && all.back().end_of_candidates; }, 10s));
    EXPECT_TRUE(has(collected->all, "host"));
    EXPECT_FALSE(has(collected->all, "relay"));

    // A bad entry is refused without its secret; a good one allocates at once.
    auto bad = pc->add_ice_servers({{{"turn:" + address}, "relay@orvel", ""}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().full_text(),
              "invalid TURN server (entry 1): a TURN server needs a username and a credential");
    ASSERT_TRUE(pc->add_ice_servers({{{"stun:" + address + ":" + std::to_string(port),
                                       "turn:" + address + ":" + std::to_string(port) + "?transport=udp"},
                                      "relay@orvel",
                                      "pa:ss/word"}})
                    .ok());
    EXPECT_TRUE(collected->wait_for([](const auto& all) { return has(all, "relay"); }, 10s))
        << "no relay candidate from the TURN server added late";
    EXPECT_TRUE(pc->close().ok());
}

TEST(IceServers, ConfiguredServersAreCheckedAtCreation) {
    PeerConnection::Options options;
    options.ice_servers = {{{"stun:stun.example.org"}, "", ""}, {{"turn:t.example.org"}, "u", ""}};
    auto pc = PeerConnection::create(options);
    ASSERT_FALSE(pc.ok());
    EXPECT_EQ(pc.error().full_text(), "invalid TURN server (entry 2): a TURN server needs a username and a credential");
    options.ice_servers = {{{"stun:stun.example.org"}, "", ""}, {{"turn:t.example.org"}, "u", "p"}};
    auto good = PeerConnection::create(options);
    ASSERT_TRUE(good.ok()) << good.error().full_text();
    EXPECT_TRUE((*good)->close().ok());
}

}  // namespace
