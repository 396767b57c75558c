// What the connection tests share: RTP packets as the drains build them, a recorder of the
// connection's states, and the negotiation the publisher does, against the WHIP receiver fixture.
// Use from the test's thread; the recorder takes its states from the connection's event thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc_pub/rtc/peer_connection.h"
#include "webrtc_pub/rtc/whip_receiver_fixture.h"

namespace orvel::rtc {

// An RTP packet as our drains build it: payload type 0 and SSRC 0, which the track replaces.
inline std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t ts, bool marker, std::vector<uint8_t> payload) {
    std::vector<uint8_t> p = {0x80,
                              static_cast<uint8_t>(marker ? 0x80 : 0x00),
                              static_cast<uint8_t>(seq >> 8),
                              static_cast<uint8_t>(seq),
                              static_cast<uint8_t>(ts >> 24),
                              static_cast<uint8_t>(ts >> 16),
                              static_cast<uint8_t>(ts >> 8),
                              static_cast<uint8_t>(ts),
                              0,
                              0,
                              0,
                              0};
    p.resize(12 + payload.size());
    for (size_t i = 0; i < payload.size(); ++i) p[12 + i] = payload[i];
    return p;
}

// Waits for a given state reported through the callback.
class StateRecorder {
public:
    void attach(PeerConnection& pc) {
        pc.on_state_change([this](PeerConnectionState s) {
            std::lock_guard lock(mu_);
            states_.push_back(s);
            cv_.notify_all();
        });
    }
    bool wait_for(PeerConnectionState s, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            for (auto x : states_) {
                if (x == s) return true;
            }
            return false;
        });
    }
    std::vector<PeerConnectionState> states() {
        std::lock_guard lock(mu_);
        return states_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<PeerConnectionState> states_;
};

struct Connected {
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<Track> video;
    std::shared_ptr<Track> audio;
    std::string offer;
    std::string answer;
};

// create → two tracks → offer → local → POST → remote, as the publisher does it.
inline Connected negotiate(testing::WhipReceiver& rx, StateRecorder* states = nullptr,
                           const PeerConnection::Options& options = {}) {
    Connected c;
    auto pc = PeerConnection::create(options);
    EXPECT_TRUE(pc.ok()) << (pc.ok() ? "" : pc.error().full_text());
    if (!pc.ok()) return c;
    c.pc = *pc;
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
    EXPECT_EQ(resp->status, 201) << resp->body;
    c.answer = resp->body;
    auto remote = c.pc->set_remote_description(c.answer);
    EXPECT_TRUE(remote.ok()) << (remote.ok() ? "" : remote.error().full_text());
    return c;
}

}  // namespace orvel::rtc
