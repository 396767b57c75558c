// Out only through TURN: `orvelstream publish` and the aiortc receiver sit in network namespaces of
// their own, each joined to a third one that runs Debian's coturn and nothing else: that namespace
// routes nothing, so the publisher can reach only the TURN server's address (and, through a TCP
// forwarder there, the WHIP endpoint). The receiver's addresses and the TURN server's relay address
// are beyond it; the media gets through only because the publisher, told of the TURN server by
// ORVELSTREAM_ICE_SERVERS, sends through a relay allocation of its own.
//
//   publisher  10.201.1.2 --- 10.201.1.1  coturn (relays on 10.201.2.1)  10.201.2.1 --- 10.201.2.2  aiortc
//
// Making namespaces needs root (CAP_NET_ADMIN): the test is skipped without.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/desktop.h"
#include "support/wait.h"
#include "webrtc_pub/rtc/aiortc_receiver_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace ot = orvel::testing;
using nlohmann::json;

constexpr const char* kTurnUser = "orvel";
constexpr const char* kTurnPassword = "turn-test-password";
constexpr const char* kPublisherSide = "10.201.1.1";  // the TURN server as the publisher reaches it
constexpr const char* kRelayAddress = "10.201.2.1";   // where the TURN server relays from

std::string source_dir() {
    const char* d = std::getenv("ORVEL_SOURCE_DIR");
    return d ? d : "..";
}

int run(const std::string& command) { return std::system(command.c_str()); }

double number(const json& j, const char* key) {
    return j.contains(key) && j[key].is_number() ? j[key].get<double>() : 0;
}

// The three namespaces, named after this process so that runs side by side do not meet; removed
// (with their links) on destruction.
class TurnOnlyNetwork {
public:
    TurnOnlyNetwork() {
        const std::string tag = "orvel-turn-" + std::to_string(getpid());
        publisher_ = tag + "-pub";
        turn_ = tag + "-turn";
        receiver_ = tag + "-rcv";
    }
    ~TurnOnlyNetwork() {
        for (const auto& ns : {publisher_, turn_, receiver_}) run("ip netns del " + ns + " 2>/dev/null");
    }

    bool create() {
        const std::vector<std::string> steps = {
            "ip netns add " + publisher_,
            "ip netns add " + turn_,
            "ip netns add " + receiver_,
            "ip link add p0 netns " + publisher_ + " type veth peer name tp0 netns " + turn_,
            "ip link add r0 netns " + receiver_ + " type veth peer name tr0 netns " + turn_,
            "ip -n " + publisher_ + " addr add 10.201.1.2/24 dev p0",
            "ip -n " + turn_ + " addr add 10.201.1.1/24 dev tp0",
            "ip -n " + turn_ + " addr add 10.201.2.1/24 dev tr0",
            "ip -n " + receiver_ + " addr add 10.201.2.2/24 dev r0",
        };
        for (const auto& step : steps) {
            if (run(step) != 0) return false;
        }
        for (const auto& [ns, dev] : {std::pair{publisher_, "p0"}, std::pair{turn_, "tp0"}, std::pair{turn_, "tr0"},
                                      std::pair{receiver_, "r0"}}) {
            if (run("ip -n " + ns + " link set lo up") != 0 || run("ip -n " + ns + " link set " + dev + " up") != 0)
                return false;
        }
        // A namespace starts with forwarding off; said here because the test stands on it.
        return run("ip netns exec " + turn_ + " sysctl -q -w net.ipv4.ip_forward=0") == 0;
    }

    std::vector<std::string> in(const std::string& ns) const { return {"/usr/bin/ip", "netns", "exec", ns}; }
    const std::string& publisher() const { return publisher_; }
    const std::string& turn() const { return turn_; }
    const std::string& receiver() const { return receiver_; }

    // True once something in `ns` listens on `port` (TCP or UDP).
    bool listening(const std::string& ns, int port, bool udp) const {
        return run("ip netns exec " + ns + " ss -Hn" + (udp ? "lu" : "lt") + " 'sport = :" + std::to_string(port) +
                   "' | grep -q .") == 0;
    }

private:
    std::string publisher_, turn_, receiver_;
};

std::vector<std::string> with(std::vector<std::string> prefix, const std::vector<std::string>& args) {
    prefix.insert(prefix.end(), args.begin(), args.end());
    return prefix;
}

TEST(TurnOnlyE2e, TheStreamReachesTheReceiverThroughTheRelay) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN) to make network namespaces";
    if (access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed";

    TurnOnlyNetwork net;
    ASSERT_TRUE(net.create()) << "could not build the namespaces";
    auto desktop = ot::StreamingDesktop::start(1280, 720);
    ASSERT_TRUE(desktop.ok()) << desktop.error().full_text();

    const std::string pidfile = std::filesystem::temp_directory_path() / (net.turn() + ".pid");
    auto turn = ot::spawn(with(net.in(net.turn()), {"/usr/bin/turnserver",
                                                    "-n",
                                                    "--no-cli",
                                                    "--no-tls",
                                                    "--no-dtls",
                                                    "--listening-ip",
                                                    kPublisherSide,
                                                    "--listening-ip",
                                                    kRelayAddress,
                                                    "--relay-ip",
                                                    kRelayAddress,
                                                    "--listening-port",
                                                    "3478",
                                                    "--min-port",
                                                    "50000",
                                                    "--max-port",
                                                    "50200",
                                                    "--lt-cred-mech",
                                                    "--realm",
                                                    "orvel.test",
                                                    "--user",
                                                    std::string(kTurnUser) + ":" + kTurnPassword,
                                                    "--pidfile",
                                                    pidfile,
                                                    "--log-file",
                                                    "stdout",
                                                    "--simple-log"}),
                          {});
    ASSERT_TRUE(turn.ok()) << turn.error().full_text();
    ASSERT_TRUE(ot::wait_until([&] { return net.listening(net.turn(), 3478, true); }, 10s)) << "coturn did not start";

    // The receiver uses the TURN server too, from its own side.
    ot::AiortcReceiverOptions options;
    options.prefix = net.in(net.receiver());
    options.host = "10.201.2.2";
    options.ice_servers_json = json::array({{{"urls", std::string("turn:") + kRelayAddress + ":3478?transport=udp"},
                                             {"username", kTurnUser},
                                             {"credential", kTurnPassword}}})
                                   .dump();
    auto receiver = ot::AiortcReceiver::start(options);
    ASSERT_TRUE(receiver.ok()) << receiver.error().full_text();
    const std::string port = std::to_string(receiver.value()->port());
    auto forwarder = ot::spawn(
        with(net.in(net.turn()), {"/usr/bin/python3", source_dir() + "/tests/fixtures/aiortc-receiver/tcp_forward.py",
                                  std::string(kPublisherSide) + ":" + port, "10.201.2.2:" + port}),
        {});
    ASSERT_TRUE(forwarder.ok()) << forwarder.error().full_text();
    ASSERT_TRUE(ot::wait_until([&] { return net.listening(net.turn(), receiver.value()->port(), false); }, 10s));

    // The publisher reaches the WHIP endpoint through the forwarder, and the TURN server from its side.
    const std::string dir = std::filesystem::temp_directory_path() / (net.publisher() + "-out");
    std::filesystem::create_directories(dir);
    const std::string url_file = dir + "/whip-url";
    std::ofstream(url_file) << "http://" << kPublisherSide << ":" << port << "/whip\n";
    const std::string ice_servers =
        json::array({{{"urls", std::string("turn:") + kPublisherSide + ":3478?transport=udp"},
                      {"username", kTurnUser},
                      {"credential", kTurnPassword}}})
            .dump();
    const std::string err_file = dir + "/stderr";
    const std::string command = "ORVELSTREAM_ICE_SERVERS='" + ice_servers + "' ip netns exec " + net.publisher() + " " +
                                ot::binary_dir() + "/orvelstream publish --whip-url-file " + url_file +
                                " --quality p540 --duration 14 2>" + err_file;
    std::thread publish([&] { run(command); });

    json s;
    const bool playing = ot::wait_until(
        [&] {
            auto r = receiver.value()->summary();
            if (r.ok() && r.value().is_object()) s = r.value();
            return number(s, "frames") >= 60 && number(s, "audio_frames") >= 50;
        },
        20s);
    if (playing) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(receiver.value()->request_keyframe().ok());
            std::this_thread::sleep_for(1300ms);
        }
    }
    publish.join();  // --duration ends it, with its DELETE
    auto last = receiver.value()->summary();
    std::string log;
    {
        std::ifstream in(err_file);
        log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(playing) << "the receiver never decoded both tracks: " << s.dump() << "\npublisher:\n" << log;
    ASSERT_TRUE(last.ok()) << last.error().full_text();
    s = last.value();
    std::printf("aiortc over TURN: %s\n", s.dump().c_str());

    // Over the relay: the media came from the TURN server's relay address, the only way there is.
    ASSERT_FALSE(s["ice_pairs"].empty()) << s.dump();
    EXPECT_EQ(s["ice_pairs"][0]["remote_address"], kRelayAddress) << s["ice_pairs"].dump();

    // Both tracks: the picture at its coded size, the tone in the sound.
    EXPECT_TRUE(s["sizes"].contains("960x540")) << s["sizes"].dump();
    EXPECT_GT(number(s, "frames"), 300);
    EXPECT_GT(number(s["tone"], "p440"), 100 * number(s["tone"], "p1000")) << s["tone"].dump();

    // Picture-loss requests crossed the relay the other way and were answered with keyframes.
    EXPECT_EQ(number(s, "plis_sent"), 3);
    size_t keyframe_lines = 0;
    for (size_t pos = 0; (pos = log.find("[OrvelStream] RTCP feedback requested keyframe", pos)) != std::string::npos;
         ++pos)
        ++keyframe_lines;
    EXPECT_GE(keyframe_lines, 3u) << log;
    int answered = 0;
    for (const auto& asked : s["pli_times"]) {
        for (const auto& key : s["keyframes"]) {
            if (key.get<double>() > asked.get<double>()) {
                answered += key.get<double>() - asked.get<double>() < 0.5;
                break;
            }
        }
    }
    EXPECT_GE(answered, 2) << s["pli_times"].dump() << " keyframes " << s["keyframes"].dump();

    // The end of the stream: its DELETE arrived through the forwarder.
    EXPECT_EQ(s["deleted"], true);
    EXPECT_EQ(log.find(kTurnPassword), std::string::npos) << "TURN credentials are never logged";
}

}  // namespace
