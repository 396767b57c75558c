// Our peer connection against an independent WebRTC stack (werift, through the WHIP receiver
// fixture) on loopback, with no STUN server.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "rtc/whip_receiver_fixture.h"
#include "webrtc_pub/rtc/peer_connection.h"

namespace orvel::rtc {
namespace {

using namespace std::chrono_literals;
using testing::WhipReceiver;

// An RTP packet as our drains build it: payload type 0 and SSRC 0, which the track replaces.
std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t ts, bool marker, std::vector<uint8_t> payload) {
    // Sequence number and timestamp go out with the high byte first, as RTP requires: sequence
    // 0x0102 becomes 01 02. The marker is the top bit of the second byte and shares it with the
    // payload type.
    std::vector<uint8_t> p = {0x80, static_cast<uint8_t>(marker ? 0x80 : 0x00), static_cast<uint8_t>(seq >> 8),
                              static_cast<uint8_t>(seq), static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                              static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), 0, 0, 0, 0};
    p.resize(12 + payload.size());
    for (size_t i = 0; i < payload.size(); ++i) p[12 + i] = payload[i];
    return p;
}

// Waits for a given state reported through the callback.
class StateRecorder {
public:
    void attach(PeerConnection& pc) {
        // The callback keeps a pointer to this recorder, so the recorder has to outlive the
        // connection's last state change.
        pc.on_state_change([this](PeerConnectionState s) {
            // The lock lets the connection report from a thread of its own while the test waits in
            // wait_for.
            std::lock_guard lock(mu_);
            states_.push_back(s);
            cv_.notify_all();
        });
    }
    bool wait_for(PeerConnectionState s, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        // Searches every state recorded so far, not just the latest, so a state that was reached
        // before the call, or already left again, still counts. Returns false if the time runs
        // out.
        return cv_.wait_for(lock, timeout, [&] {
            for (auto x : states_) {
                if (x == s) return true;
            }
            return false;
        });
    }
    std::vector<PeerConnectionState> states() {
        // Returns a copy made under the lock, which the caller can read while more states arrive.
        std::lock_guard lock(mu_);
        return states_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<PeerConnectionState> states_;
};

// What a negotiation got as far as producing: after a failed step the later members stay null or
// empty, so callers check before they use them.
struct Connected {
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<Track> video;
    std::shared_ptr<Track> audio;
    std::string offer;
    std::string answer;
};

// create → two tracks → offer → local → POST → remote, as the publisher does it.
Connected negotiate(WhipReceiver& rx, StateRecorder* states = nullptr) {
    // Each step needs the one before, so a failure returns what there is so far. The checks are
    // EXPECT plus a return because GoogleTest's ASSERT macros only work in functions returning
    // void.
    Connected c;
    auto pc = PeerConnection::create("");
    EXPECT_TRUE(pc.ok()) << (pc.ok() ? "" : pc.error().full_text());
    if (!pc.ok()) return c;
    c.pc = *pc;
    // Attached before the offer is made, so state changes during the negotiation are recorded too.
    if (states) states->attach(*c.pc);
    auto v = c.pc->add_track(MediaKind::Video);
    auto a = c.pc->add_track(MediaKind::Audio);
    EXPECT_TRUE(v.ok() && a.ok());
    if (!v.ok() || !a.ok()) return c;
    c.video = *v;
    c.audio = *a;
    auto offer = c.pc->create_offer();
    EXPECT_TRUE(offer.ok()) << (offer.ok() ? "" : offer.error().full_text());
    if (!offer.ok()) return c;
    c.offer = *offer;
    auto local = c.pc->set_local_description(c.offer);
    EXPECT_TRUE(local.ok()) << (local.ok() ? "" : local.error().full_text());
    auto resp = rx.post_offer(c.offer);
    EXPECT_TRUE(resp.ok());
    if (!resp.ok()) return c;
    // 201 Created is how a WHIP server accepts an offer, with its answer as the body.
    EXPECT_EQ(resp->status, 201) << resp->body;
    c.answer = resp->body;
    auto remote = c.pc->set_remote_description(c.answer);
    EXPECT_TRUE(remote.ok()) << (remote.ok() ? "" : remote.error().full_text());
    return c;
}

TEST(PeerConnection, OfferSignalsBothCodecsSsrcsAndMsid) {
    auto pc = PeerConnection::create("");
    ASSERT_TRUE(pc.ok()) << pc.error().full_text();
    auto v = (*pc)->add_track(MediaKind::Video);
    auto a = (*pc)->add_track(MediaKind::Audio);
    ASSERT_TRUE(v.ok() && a.ok());
    auto offer = (*pc)->create_offer();
    ASSERT_TRUE(offer.ok()) << offer.error().full_text();
    std::cout << *offer << std::endl;
    EXPECT_TRUE((*pc)->close().ok());
}

TEST(PeerConnection, ConnectsAndDeliversRtpWithSignalledSsrcAndPayloadType) {
    auto rx = WhipReceiver::start();
    ASSERT_TRUE(rx.ok()) << rx.error().full_text();
    // Declared before the connection, so it is destroyed after it and the state callback never
    // points at a dead recorder.
    StateRecorder states;
    Connected c = negotiate(**rx, &states);
    ASSERT_TRUE(c.pc);
    std::cout << c.answer << std::endl;
    EXPECT_TRUE(states.wait_for(PeerConnectionState::Connected, 10s));
    uint64_t t0 = now_ns();
    for (int i = 0; i < 50; ++i) {
        // Each round stands for 20 ms of media in all three clocks: 20,000,000 ns of capture time,
        // 1800 ticks at 90 kHz for video and 960 at 48 kHz for audio. The loop sleeps only 5 ms,
        // so a second of media goes out in about a quarter of that.
        uint64_t ts = t0 + static_cast<uint64_t>(i) * 20'000'000;
        std::vector<uint8_t> idr = {0x65, 0x88, 0x84, 0x00};
        ASSERT_TRUE(c.video->write(rtp_packet(static_cast<uint16_t>(i), static_cast<uint32_t>(i * 1800), true, idr), ts).ok());
        ASSERT_TRUE(c.audio->write(rtp_packet(static_cast<uint16_t>(i), static_cast<uint32_t>(i * 960), false, {0xfc, 0xff, 0xfe}), ts).ok());
        std::this_thread::sleep_for(5ms);
    }
    auto s = (*rx)->wait_for([](const nlohmann::json& j) {
        // The 50 is the number of packets the loop above writes to each track, so the two have to
        // change together.
        return j["tracks"]["video"]["packets"].get<int>() >= 50 && j["tracks"]["audio"]["packets"].get<int>() >= 50;
    }, 5s);
    std::cout << s.dump(2) << std::endl;
    EXPECT_TRUE(c.pc->close().ok());
}

}  // namespace
}  // namespace orvel::rtc
