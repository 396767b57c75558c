// Our peer connection against an independent WebRTC stack (werift, through the WHIP receiver
// fixture) on loopback, with no STUN server.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "webrtc_pub/rtc/peer_connection.h"
#include "webrtc_pub/rtc/rtc_session.h"
#include "webrtc_pub/rtc/whip_receiver_fixture.h"

namespace orvel::rtc {
namespace {

using namespace std::chrono_literals;
using orvel::testing::WhipReceiver;

// The lines of one media section ("m=video" or "m=audio") of an SDP text.
std::vector<std::string> section_lines(const std::string& sdp, const std::string& kind) {
    std::vector<std::string> out;
    bool in = false;
    size_t pos = 0;
    while (pos < sdp.size()) {
        size_t end = sdp.find('\n', pos);
        if (end == std::string::npos) end = sdp.size();
        std::string line = sdp.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = end + 1;
        if (line.starts_with("m=")) in = line.starts_with("m=" + kind + " ");
        if (in) out.push_back(line);
    }
    return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
    for (auto& l : lines) {
        if (l == wanted) return true;
    }
    return false;
}

// The payload type of the first rtpmap line whose codec starts with `codec`.
std::string payload_of(const std::vector<std::string>& lines, const std::string& codec) {
    for (auto& l : lines) {
        if (l.starts_with("a=rtpmap:") && l.find(" " + codec) != std::string::npos) {
            return l.substr(9, l.find(' ') - 9);
        }
    }
    return {};
}

TEST(PeerConnection, OfferSignalsBothCodecsSsrcsAndMsid) {
    auto pc = PeerConnection::create("");
    ASSERT_TRUE(pc.ok()) << pc.error().full_text();
    auto v = (*pc)->add_track(MediaKind::Video);
    auto a = (*pc)->add_track(MediaKind::Audio);
    ASSERT_TRUE(v.ok() && a.ok());
    EXPECT_FALSE((*pc)->add_track(MediaKind::Video).ok());  // one track per kind
    EXPECT_NE((*v)->ssrc(), (*a)->ssrc());
    EXPECT_FALSE((*v)->payload_type().has_value());
    EXPECT_EQ((*v)->id(), "orvel-video");
    EXPECT_EQ((*a)->id(), "orvel-audio");

    auto offer = (*pc)->create_offer();
    ASSERT_TRUE(offer.ok()) << offer.error().full_text();
    EXPECT_FALSE((*pc)->add_track(MediaKind::Audio).ok());  // too late once offered

    // Video first, then audio, both send-only on one bundled transport.
    auto video_at = offer->find("m=video 9 ");
    auto audio_at = offer->find("m=audio 9 ");
    ASSERT_NE(video_at, std::string::npos) << *offer;
    ASSERT_NE(audio_at, std::string::npos) << *offer;
    EXPECT_LT(video_at, audio_at);
    EXPECT_NE(offer->find("a=group:BUNDLE "), std::string::npos);
    EXPECT_EQ(offer->find("a=bundle-only"), std::string::npos);
    EXPECT_EQ(offer->find("a=ice-options:trickle"), std::string::npos);  // we never trickle
    // Both sections ask for transport-wide feedback and name the extension that carries its number.
    auto count = [&](std::string_view what) {
        size_t n = 0;
        for (size_t at = offer->find(what); at != std::string::npos; at = offer->find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("\r\na=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"), 2u)
        << *offer;
    EXPECT_EQ(count(" transport-cc\r\n"), 2u) << *offer;

    struct Expectation {
        std::string kind;
        std::string codec;
        std::string fmtp;
        std::vector<std::string> feedback;
        std::string track_id;
        uint32_t ssrc;
    };
    const Expectation expectations[] = {
        {"video",
         "H264/90000",
         "packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1",
         {"nack", "nack pli", "ccm fir", "goog-remb"},
         "orvel-video",
         (*v)->ssrc()},
        {"audio", "opus/48000/2", "minptime=10;useinbandfec=1", {}, "orvel-audio", (*a)->ssrc()},
    };
    for (const auto& e : expectations) {
        SCOPED_TRACE(e.kind);
        auto lines = section_lines(*offer, e.kind);
        std::string pt = payload_of(lines, e.codec);
        ASSERT_FALSE(pt.empty()) << *offer;
        EXPECT_TRUE(has_line(lines, "a=sendonly"));
        EXPECT_TRUE(has_line(lines, "a=fmtp:" + pt + " " + e.fmtp)) << *offer;
        for (auto& fb : e.feedback) EXPECT_TRUE(has_line(lines, "a=rtcp-fb:" + pt + " " + fb)) << fb;
        EXPECT_TRUE(has_line(lines, "a=msid:orvel " + e.track_id));
        EXPECT_TRUE(has_line(lines, "a=ssrc:" + std::to_string(e.ssrc) + " msid:orvel " + e.track_id));
    }

    // The offer is accepted back as local description, also after the Opus line is edited.
    std::string edited = *offer;
    auto fmtp = edited.find("minptime=10;useinbandfec=1");
    edited.insert(fmtp + std::strlen("minptime=10;useinbandfec=1"), ";stereo=1;sprop-stereo=1");
    auto st = (*pc)->set_local_description(edited);
    EXPECT_TRUE(st.ok()) << st.error().full_text();
    EXPECT_NE((*pc)->local_description().find("m=audio"), std::string::npos);
    EXPECT_TRUE((*pc)->close().ok());
}

TEST(PeerConnection, ConnectsWithoutCandidatesInTheOfferAndDeliversRtpAsSignalled) {
    auto rx = WhipReceiver::start();
    ASSERT_TRUE(rx.ok()) << rx.error().full_text();
    StateRecorder states;
    Connected c = negotiate(**rx, &states);
    ASSERT_TRUE(c.pc);
    // The WHIP exchange sends the offer as created: no candidate of ours in it, ever.
    EXPECT_EQ(c.offer.find("a=candidate"), std::string::npos);
    ASSERT_TRUE(states.wait_for(PeerConnectionState::Connected, 10s)) << "states seen: " << states.states().size();
    EXPECT_EQ(states.states().front(), PeerConnectionState::Connecting);
    EXPECT_EQ(c.pc->state(), PeerConnectionState::Connected);
    ASSERT_TRUE(c.video->payload_type().has_value());
    ASSERT_TRUE(c.audio->payload_type().has_value());

    constexpr int kPackets = 50;
    uint64_t t0 = now_ns();
    for (int i = 0; i < kPackets; ++i) {
        uint64_t ts = t0 + static_cast<uint64_t>(i) * 20'000'000;
        auto seq = static_cast<uint16_t>(60000 + i);  // wraps on the way
        ASSERT_TRUE(
            c.video->write(rtp_packet(seq, static_cast<uint32_t>(i * 1800), true, {0x65, 0x88, 0x84, 0x00}), ts).ok());
        ASSERT_TRUE(
            c.audio->write(rtp_packet(seq, static_cast<uint32_t>(i * 960), false, {0xfc, 0xff, 0xfe}), ts).ok());
    }
    auto s = (*rx)->wait_for(
        [&](const nlohmann::json& j) {
            return j["tracks"]["video"]["packets"].get<int>() >= kPackets &&
                   j["tracks"]["audio"]["packets"].get<int>() >= kPackets;
        },
        10s);
    EXPECT_EQ(s["offer"]["video"]["candidates"], 0);
    EXPECT_EQ(s["unrouted_packets"], 0);
    for (const char* kind : {"video", "audio"}) {
        SCOPED_TRACE(kind);
        const auto& t = s["tracks"][kind];
        const auto& track = std::string(kind) == "video" ? c.video : c.audio;
        EXPECT_EQ(t["packets"], kPackets) << s.dump(2);
        EXPECT_EQ(t["signalled_ssrc"], track->ssrc());
        EXPECT_EQ(t["negotiated_pt"], *track->payload_type());
        EXPECT_EQ(t["ssrcs_seen"].size(), 1u);
        EXPECT_EQ(t["ssrcs_seen"][std::to_string(track->ssrc())], kPackets);
        EXPECT_EQ(t["pts_seen"][std::to_string(*track->payload_type())], kPackets);
        EXPECT_EQ(t["sequence_gaps"], 0);
    }
    // Marker bits survive: every packet ended one access unit, each an IDR.
    EXPECT_EQ(s["tracks"]["video"]["frames"], kPackets);
    EXPECT_EQ(s["tracks"]["video"]["keyframes"], kPackets);
    EXPECT_TRUE(c.pc->close().ok());
}

// Writes a keyframe-looking access unit to the video track and a packet to the audio track every
// few milliseconds until stopped, as the media tasks do.
class MediaPump {
public:
    MediaPump(std::shared_ptr<Track> video, std::shared_ptr<Track> audio)
        : thread_([this, video, audio] {
              uint64_t t0 = now_ns();
              uint16_t seq = 0;
              while (!stop_.load()) {
                  uint64_t ts = now_ns();
                  auto rtp_ts90 = static_cast<uint32_t>((ts - t0) * 90 / 1000000);
                  auto rtp_ts48 = static_cast<uint32_t>((ts - t0) * 48 / 1000000);
                  (void)video->write(rtp_packet(seq, rtp_ts90, true, {0x65, 0x88, 0x84, 0x00}), ts);
                  (void)audio->write(rtp_packet(seq, rtp_ts48, false, {0xfc, 0xff, 0xfe}), ts);
                  ++seq;
                  std::this_thread::sleep_for(10ms);
              }
          }) {}
    ~MediaPump() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(PeerConnection, EveryKeyframeRequestBecomesExactlyOneFeedback) {
    auto rx = WhipReceiver::start();
    ASSERT_TRUE(rx.ok()) << rx.error().full_text();
    StateRecorder states;
    Connected c = negotiate(**rx, &states);
    ASSERT_TRUE(c.pc);
    ASSERT_TRUE(states.wait_for(PeerConnectionState::Connected, 10s));

    std::mutex mu;
    std::condition_variable cv;
    std::vector<RtcpFeedback> seen;
    c.video->on_rtcp_feedback([&](const RtcpFeedback& fb) {
        std::lock_guard lock(mu);
        seen.push_back(fb);
        cv.notify_all();
    });
    MediaPump pump(c.video, c.audio);
    ASSERT_TRUE((*rx)
                    ->wait_for([](const nlohmann::json& j) { return j["tracks"]["video"]["packets"].get<int>() > 0; },
                               5s)["tracks"]["video"]["packets"]
                    .get<int>() > 0);

    struct Case {
        const char* kind;
        int count;
        FeedbackKind expected;
    };
    const Case cases[] = {
        {"pli", 1, FeedbackKind::PictureLoss},
        {"pli", 3, FeedbackKind::PictureLoss},  // three in one compound RTCP packet
        {"fir", 1, FeedbackKind::FullIntraRequest},
        {"fir", 2, FeedbackKind::FullIntraRequest},
        {"pli", 1, FeedbackKind::PictureLoss},  // right after the previous ones: no merging
    };
    size_t total = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.kind) + " x" + std::to_string(tc.count));
        ASSERT_TRUE((*rx)->request_keyframes(tc.count, tc.kind).ok());
        total += static_cast<size_t>(tc.count);
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() >= total; }));
        for (size_t i = total - static_cast<size_t>(tc.count); i < total; ++i) {
            EXPECT_EQ(seen[i].kind, tc.expected);
            EXPECT_EQ(seen[i].media_ssrc, c.video->ssrc());
        }
    }
    // The blocking reader saw the same requests, each once, in order.
    auto read = c.video->read_rtcp_for(1s);
    ASSERT_TRUE(read.ok());
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(read->size(), seen.size());
        for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ((*read)[i].kind, seen[i].kind);
        EXPECT_EQ(seen.size(), total);
    }
    // The audio track never reports any.
    auto audio_read = c.audio->read_rtcp_for(0ms);
    ASSERT_TRUE(audio_read.ok());
    EXPECT_TRUE(audio_read->empty());

    // Every request reached the receiver's stack as a keyframe request it could answer.
    // and timed the keyframe that followed each (every access unit of the pump is one).
    auto all_answered = [&](const nlohmann::json& j) {
        if (j["plis"].size() != std::size(cases)) return false;
        for (auto& p : j["plis"]) {
            if (p["latency_ms"].is_null()) return false;
        }
        return true;
    };
    auto s = (*rx)->wait_for(all_answered, 5s);
    EXPECT_TRUE(all_answered(s)) << s["plis"].dump(2);
    EXPECT_TRUE(c.pc->close().ok());
}

TEST(PeerConnection, StunServerUrlsAreCheckedAtCreation) {
    struct Case {
        const char* url;
        bool ok;
    };
    const Case cases[] = {
        {"", true},  // no STUN server
        {"stun:stun.example.org:3478", true},
        {"stun:stun.example.org", true},  // default port
        {"stun://192.0.2.10:19302", true},
        {"stun:[2001:db8::1]:3478", true},
        {"stun:", false},
        {"stun:host:", false},
        {"stun:host:0", false},
        {"stun:host:65536", false},
        {"stun:not a host:3478", false},
        {"stun:host:34x", false},
        {"http://stun.example.org:3478", false},
        {"turn:turn.example.org:3478", false},
        {"stun.example.org:3478", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.url);
        auto pc = PeerConnection::create(tc.url);
        EXPECT_EQ(pc.ok(), tc.ok);
        if (pc.ok()) {
            EXPECT_TRUE((*pc)->close().ok());
        } else {
            EXPECT_EQ(pc.error().full_text(), std::string("invalid STUN server URL: ") + tc.url);
        }
    }
}

TEST(PeerConnection, WritesAreCheckedAndRefusedBeforeTheAnswerAndAfterClose) {
    auto pc = PeerConnection::create("");
    ASSERT_TRUE(pc.ok()) << pc.error().full_text();
    auto v = (*pc)->add_track(MediaKind::Video);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE((*pc)->create_offer().ok());

    std::vector<uint8_t> good = rtp_packet(1, 0, true, {0x65});
    std::vector<uint8_t> version1 = good;
    version1[0] = 0x40;
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        const char* error_part;
    };
    const Case cases[] = {
        {"empty", {}, "too short"},
        {"11 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 11), "too short"},
        {"RTP version 1", version1, "version 2"},
        {"well formed, no answer yet", good, "no answer applied"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto st = (*v)->write(tc.packet, now_ns());
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.error().full_text().find(tc.error_part), std::string::npos) << st.error().full_text();
    }
    EXPECT_TRUE((*pc)->close().ok());
    auto st = (*v)->write(good, now_ns());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full_text(), "peer connection closed");
    // Everything else after close fails the same way, and close itself stays harmless.
    EXPECT_FALSE((*pc)->create_offer().ok());
    EXPECT_FALSE((*pc)->set_local_description("v=0\r\n").ok());
    EXPECT_FALSE((*pc)->add_track(MediaKind::Audio).ok());
    EXPECT_FALSE((*pc)->set_remote_description("v=0\r\n").ok());
    EXPECT_EQ((*pc)->local_description(), "");
    EXPECT_TRUE((*pc)->close().ok());
}

// Media the receiver could only get late never leaves: nothing written before the connection is
// up, nothing captured before it came up, and no video before the start of a keyframe.
TEST(PeerConnection, OnlyMediaTheReceiverCanStillUseIsSent) {
    auto rx = WhipReceiver::start();
    ASSERT_TRUE(rx.ok()) << rx.error().full_text();
    auto pc = PeerConnection::create("");
    ASSERT_TRUE(pc.ok());
    StateRecorder states;
    states.attach(**pc);
    auto v = (*pc)->add_track(MediaKind::Video);
    auto a = (*pc)->add_track(MediaKind::Audio);
    ASSERT_TRUE(v.ok() && a.ok());
    auto offer = (*pc)->create_offer();
    ASSERT_TRUE(offer.ok());
    ASSERT_TRUE((*pc)->set_local_description(*offer).ok());
    auto resp = (*rx)->post_offer(*offer);
    ASSERT_TRUE(resp.ok());
    const uint64_t before_answer = now_ns();
    ASSERT_TRUE((*pc)->set_remote_description(resp->body).ok());

    // Accepted but dropped while the connection comes up (it cannot be up yet: no check has had
    // its answer).
    uint16_t vseq = 100, aseq = 500;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE((*v)->write(rtp_packet(vseq++, 0, true, {0x65, 0x88}), now_ns()).ok());
        ASSERT_TRUE((*a)->write(rtp_packet(aseq++, 0, false, {0xfc}), now_ns()).ok());
    }
    ASSERT_TRUE(states.wait_for(PeerConnectionState::Connected, 10s));
    struct Write {
        const char* what;
        MediaKind kind;
        uint8_t nal;  // first payload byte
        bool old;     // captured before the connection came up
        bool arrives;
    };
    const Write writes[] = {
        {"audio captured before the connection", MediaKind::Audio, 0xfc, true, false},
        {"an IDR slice captured before the connection", MediaKind::Video, 0x65, true, false},
        {"a P slice before any keyframe", MediaKind::Video, 0x41, false, false},
        {"a middle FU-A fragment before any keyframe", MediaKind::Video, 0x7c, false, false},
        {"audio", MediaKind::Audio, 0xfc, false, true},
        {"an SPS: a keyframe starts", MediaKind::Video, 0x67, false, true},
        {"its IDR slice", MediaKind::Video, 0x65, false, true},
        {"a P slice after it", MediaKind::Video, 0x41, false, true},
    };
    const uint64_t dropped_before = (*v)->dropped() + (*a)->dropped();
    EXPECT_EQ(dropped_before, 20u);
    int video_arriving = 0, audio_arriving = 0;
    for (const auto& w : writes) {
        SCOPED_TRACE(w.what);
        auto& track = w.kind == MediaKind::Video ? *v : *a;
        auto& seq = w.kind == MediaKind::Video ? vseq : aseq;
        const std::vector<uint8_t> payload =
            w.nal == 0x7c ? std::vector<uint8_t>{0x7c, 0x05, 0x00} : std::vector<uint8_t>{w.nal, 0x88};
        ASSERT_TRUE(track->write(rtp_packet(seq++, 0, true, payload), w.old ? before_answer : now_ns()).ok());
        (w.kind == MediaKind::Video ? video_arriving : audio_arriving) += w.arrives;
    }
    EXPECT_EQ((*v)->dropped() + (*a)->dropped(), dropped_before + 4);
    auto s = (*rx)->wait_for(
        [&](const nlohmann::json& j) {
            return j["tracks"]["video"]["packets"].get<int>() >= video_arriving &&
                   j["tracks"]["audio"]["packets"].get<int>() >= audio_arriving;
        },
        10s);
    std::this_thread::sleep_for(300ms);  // anything else that was coming
    s = (*rx)->summary().value();
    EXPECT_EQ(s["tracks"]["video"]["packets"], video_arriving) << s["tracks"]["video"].dump();
    EXPECT_EQ(s["tracks"]["audio"]["packets"], audio_arriving) << s["tracks"]["audio"].dump();
    EXPECT_EQ(s["tracks"]["video"]["keyframes"], 1);
    EXPECT_TRUE((*pc)->close().ok());
}

TEST(PeerConnection, AnswersWithoutOurCodecsAreRefusedWithAClearText) {
    auto pc = PeerConnection::create("");
    ASSERT_TRUE(pc.ok()) << pc.error().full_text();
    auto v = (*pc)->add_track(MediaKind::Video);
    auto a = (*pc)->add_track(MediaKind::Audio);
    ASSERT_TRUE(v.ok() && a.ok());
    auto offer = (*pc)->create_offer();
    ASSERT_TRUE(offer.ok());
    ASSERT_TRUE((*pc)->set_local_description(*offer).ok());

    const std::string head = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 audio1\r\n";
    const std::string transport =
        "c=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
        "a=fingerprint:sha-256 "
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
        "a=setup:active\r\na=rtcp-mux\r\na=recvonly\r\n";
    const std::string h264_pm0 = "m=video 9 UDP/TLS/RTP/SAVPF 125\r\n" + transport +
                                 "a=mid:video0\r\na=rtpmap:125 H264/90000\r\n"
                                 "a=fmtp:125 packetization-mode=0;profile-level-id=42e01f\r\n";
    const std::string vp8 =
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n" + transport + "a=mid:video0\r\na=rtpmap:96 VP8/90000\r\n";
    const std::string h264_pm1 = "m=video 9 UDP/TLS/RTP/SAVPF 125\r\n" + transport +
                                 "a=mid:video0\r\na=rtpmap:125 H264/90000\r\n"
                                 "a=fmtp:125 packetization-mode=1;profile-level-id=42e01f\r\n";
    const std::string opus =
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + transport + "a=mid:audio1\r\na=rtpmap:111 opus/48000/2\r\n";
    const std::string rejected_audio =
        "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n" + transport + "a=mid:audio1\r\na=rtpmap:111 opus/48000/2\r\n";
    const std::string pcmu =
        "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n" + transport + "a=mid:audio1\r\na=rtpmap:0 PCMU/8000\r\n";

    struct Case {
        const char* name;
        std::string answer;
        const char* error_part;
    };
    const Case cases[] = {
        {"not SDP", "hello", "not valid SDP"},
        {"H.264 packetization mode 0 only", head + h264_pm0 + opus, "no H.264 (packetization-mode=1)"},
        {"VP8 only", head + vp8 + opus, "no H.264 (packetization-mode=1)"},
        {"audio section rejected", head + h264_pm1 + rejected_audio, "no Opus 48000/2"},
        {"PCMU only", head + h264_pm1 + pcmu, "no Opus 48000/2"},
        {"audio section missing", head + h264_pm1, "no media section for track orvel-audio"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto st = (*pc)->set_remote_description(tc.answer);
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.error().full_text().find(tc.error_part), std::string::npos) << st.error().full_text();
        EXPECT_FALSE((*v)->payload_type().has_value());
    }
    EXPECT_TRUE((*pc)->close().ok());
}

TEST(PeerConnection, CloseEndsTheConnectionAndEveryWaitingReader) {
    auto rx = WhipReceiver::start();
    ASSERT_TRUE(rx.ok()) << rx.error().full_text();
    StateRecorder states;
    Connected c = negotiate(**rx, &states);
    ASSERT_TRUE(c.pc);
    ASSERT_TRUE(states.wait_for(PeerConnectionState::Connected, 10s));

    std::promise<Result<std::vector<RtcpFeedback>>> read_result;
    std::thread reader([&] { read_result.set_value(c.video->read_rtcp()); });
    MediaPump pump(c.video, c.audio);  // writers busy while the connection closes
    ASSERT_TRUE((*rx)
                    ->wait_for([](const nlohmann::json& j) { return j["tracks"]["video"]["packets"].get<int>() > 0; },
                               5s)["tracks"]["video"]["packets"]
                    .get<int>() > 0);

    EXPECT_TRUE(c.pc->close().ok());
    auto fut = read_result.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    reader.join();
    auto r = fut.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full_text(), "peer connection closed");

    // Closed reported once, as the last change; nothing after it.
    EXPECT_TRUE(states.wait_for(PeerConnectionState::Closed, 5s));
    EXPECT_TRUE(c.pc->close().ok());
    auto seen = states.states();
    EXPECT_EQ(seen.back(), PeerConnectionState::Closed);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), PeerConnectionState::Closed), 1);
    EXPECT_EQ(c.pc->state(), PeerConnectionState::Closed);
    EXPECT_FALSE(c.video->read_rtcp_for(0ms).ok());
}

// A receiver that falls silent makes the connection disconnected, one that comes back connected
// again, and one that stays away failed: what the publisher turns into the network warning, its
// clear and the network error. (Shortened limits; the defaults are 5 s and 25 s more.)
TEST(PeerConnection, SilentPeerMakesTheConnectionDisconnectedThenFailed) {
    auto rx = WhipReceiver::start();
    ASSERT_TRUE(rx.ok()) << rx.error().full_text();
    PeerConnection::Options options;
    options.disconnected_after = 1500ms;
    options.failed_after = 1500ms;
    StateRecorder states;
    Connected c = negotiate(**rx, &states, options);
    ASSERT_TRUE(c.pc && c.video && c.audio);
    ASSERT_TRUE(states.wait_for(PeerConnectionState::Connected, 10s));
    MediaPump pump(c.video, c.audio);

    auto count = [&](PeerConnectionState s) {
        auto all = states.states();
        return std::count(all.begin(), all.end(), s);
    };
    auto wait_count = [&](PeerConnectionState s, long n, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (count(s) < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        return count(s) >= n;
    };

    (*rx)->pause();
    EXPECT_TRUE(wait_count(PeerConnectionState::Disconnected, 1, 10s));
    (*rx)->resume();
    EXPECT_TRUE(wait_count(PeerConnectionState::Connected, 2, 10s));
    (*rx)->kill();
    EXPECT_TRUE(wait_count(PeerConnectionState::Failed, 1, 15s));
    EXPECT_EQ(c.pc->state(), PeerConnectionState::Failed);
    EXPECT_TRUE(c.pc->close().ok());
    EXPECT_TRUE(states.wait_for(PeerConnectionState::Closed, 5s));

    const std::vector<PeerConnectionState> expected = {
        PeerConnectionState::Connecting, PeerConnectionState::Connected,    PeerConnectionState::Disconnected,
        PeerConnectionState::Connected,  PeerConnectionState::Disconnected, PeerConnectionState::Failed,
        PeerConnectionState::Closed};
    auto seen = states.states();
    std::vector<std::string> names;
    for (auto s : seen) names.emplace_back(state_name(s));
    EXPECT_EQ(seen, expected) << ::testing::PrintToString(names);
}

// A callback may close its own connection (the publisher's state handler may end a session).
TEST(PeerConnection, ACallbackMayCloseItsConnection) {
    auto rx = WhipReceiver::start();
    ASSERT_TRUE(rx.ok()) << rx.error().full_text();
    auto pc = PeerConnection::create("");
    ASSERT_TRUE(pc.ok());
    std::weak_ptr<PeerConnection> weak = *pc;
    std::promise<void> closed_in_callback;
    std::atomic<bool> once{false};
    (*pc)->on_state_change([&, weak](PeerConnectionState s) {
        if (s != PeerConnectionState::Connected || once.exchange(true)) return;
        if (auto strong = weak.lock()) (void)strong->close();
        closed_in_callback.set_value();
    });
    ASSERT_TRUE((*pc)->add_track(MediaKind::Video).ok());
    ASSERT_TRUE((*pc)->add_track(MediaKind::Audio).ok());
    auto offer = (*pc)->create_offer();
    ASSERT_TRUE(offer.ok());
    ASSERT_TRUE((*pc)->set_local_description(*offer).ok());
    auto resp = (*rx)->post_offer(*offer);
    ASSERT_TRUE(resp.ok());
    ASSERT_TRUE((*pc)->set_remote_description(resp->body).ok());
    ASSERT_EQ(closed_in_callback.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ((*pc)->state(), PeerConnectionState::Closed);
    pc->reset();
}

// A receiver's NACK is answered from the sent-packet history: the same packet again, with the
// signalled SSRC and sequence number; what the history no longer has is skipped.
TEST(PeerConnection, NackedVideoPacketsAreSentAgain) {
    auto rx = WhipReceiver::start();
    ASSERT_TRUE(rx.ok()) << rx.error().full_text();
    StateRecorder states;
    Connected c = negotiate(**rx, &states);
    ASSERT_TRUE(c.pc);
    ASSERT_TRUE(states.wait_for(PeerConnectionState::Connected, 10s));

    // 600 packets: the first requested one lies far behind the newest, beyond the SRTP
    // encoder's default replay window (128), which used to end the whole stream.
    constexpr uint16_t kFirst = 1000;
    constexpr int kCount = 600;
    uint16_t seq = kFirst;
    auto write_some = [&](int n) {
        for (int i = 0; i < n; ++i, ++seq) {
            // The video starts at a keyframe (an IDR slice); P slices follow.
            const uint8_t nal = seq == kFirst ? 0x65 : 0x41;
            ASSERT_TRUE(c.video
                            ->write(rtp_packet(seq, seq * 1500u, seq % 3 == 2, {nal, 0x9a, static_cast<uint8_t>(seq)}),
                                    now_ns())
                            .ok());
            if (i % 10 == 9) std::this_thread::sleep_for(5ms);  // about 2000 packets/s
        }
    };
    auto got = [&](int n) {
        return [n](const nlohmann::json& j) { return j["tracks"]["video"]["packets"].get<int>() >= n; };
    };
    write_some(kCount);
    ASSERT_TRUE(got(kCount)((*rx)->wait_for(got(kCount), 5s)));

    // Sent packets (two of them in one entry's bitmask) and one that never was.
    const std::vector<uint16_t> asked = {kFirst + 2, kFirst + 580, kFirst + 581, 20000};
    ASSERT_TRUE((*rx)->request_retransmission(asked).ok());
    auto resent = [](const nlohmann::json& j, int seq_no) {
        for (auto& x : j["tracks"]["video"]["retransmitted_seqs"]) {
            if (x.get<int>() == seq_no) return true;
        }
        return false;
    };
    auto s = (*rx)->wait_for(
        [&](const nlohmann::json& j) {
            return resent(j, kFirst + 2) && resent(j, kFirst + 580) && resent(j, kFirst + 581);
        },
        5s);
    EXPECT_TRUE(resent(s, kFirst + 2)) << s["tracks"]["video"].dump(2);
    EXPECT_TRUE(resent(s, kFirst + 580));
    EXPECT_TRUE(resent(s, kFirst + 581));
    EXPECT_FALSE(resent(s, 20000));
    // (The receiver's stack may also ask again by itself; every resend still carries what was
    // signalled.)
    EXPECT_TRUE(s["tracks"]["video"]["ssrc_ok"].get<bool>());
    EXPECT_TRUE(s["tracks"]["video"]["pt_ok"].get<bool>());

    // The stream goes on after the resends.
    int before = s["tracks"]["video"]["packets"].get<int>();
    write_some(20);
    EXPECT_TRUE(got(before + 20)((*rx)->wait_for(got(before + 20), 5s)));
    EXPECT_NE(c.pc->state(), PeerConnectionState::Failed);
    EXPECT_TRUE(c.pc->close().ok());
}

// Receivers keep lip sync through the sender reports: each maps its track's RTP clock to one
// wall clock. Our RTP timestamps count from the capture clock, so the mapping must come from the
// capture timestamps too — not from when a packet happened to be written, which differs between
// the kinds by their encoding delays.
TEST(PeerConnection, SenderReportsOfBothTracksMapToOneWallClock) {
    auto rx = WhipReceiver::start();
    ASSERT_TRUE(rx.ok()) << rx.error().full_text();
    StateRecorder states;
    Connected c = negotiate(**rx, &states);
    ASSERT_TRUE(c.pc);
    ASSERT_TRUE(states.wait_for(PeerConnectionState::Connected, 10s));

    // Video leaves the encoder 150 ms after capture, audio 30 ms: a gap of 120 ms that a
    // write-time mapping would show as a lip-sync error.
    constexpr uint64_t kVideoDelay = 150'000'000, kAudioDelay = 30'000'000;
    std::atomic<bool> stop{false};
    const uint64_t epoch = now_ns() - 200'000'000;
    std::thread writer([&] {
        uint16_t seq = 0;
        while (!stop.load()) {
            uint64_t now = now_ns();
            uint64_t cap_v = now - kVideoDelay, cap_a = now - kAudioDelay;
            auto ts_v = static_cast<uint32_t>((cap_v - epoch) * 90000 / 1'000'000'000);
            auto ts_a = static_cast<uint32_t>((cap_a - epoch) * 48000 / 1'000'000'000);
            (void)c.video->write(rtp_packet(seq, ts_v, true, {0x65, 0x88}), cap_v);
            (void)c.audio->write(rtp_packet(seq, ts_a, false, {0xfc, 0xff}), cap_a);
            ++seq;
            std::this_thread::sleep_for(10ms);
        }
    });
    auto both_reported = [&](const nlohmann::json& j) {
        const auto& srs = j["sender_reports"];
        auto v = std::to_string(c.video->ssrc()), a = std::to_string(c.audio->ssrc());
        return srs.contains(v) && srs.contains(a) && srs[v]["packets"].get<int>() > 0 &&
               srs[a]["packets"].get<int>() > 0;
    };
    auto s = (*rx)->wait_for(both_reported, 15s);
    stop = true;
    writer.join();
    ASSERT_TRUE(both_reported(s)) << s.dump(2);

    const auto& v = s["sender_reports"][std::to_string(c.video->ssrc())];
    const auto& a = s["sender_reports"][std::to_string(c.audio->ssrc())];
    // Wall-clock time of the epoch as each report implies it.
    double epoch_by_video = v["ntp_seconds"].get<double>() - v["rtp"].get<double>() / 90000.0;
    double epoch_by_audio = a["ntp_seconds"].get<double>() - a["rtp"].get<double>() / 48000.0;
    double skew_ms = (epoch_by_video - epoch_by_audio) * 1000.0;
    std::cout << "sender-report skew between tracks: " << skew_ms << " ms" << std::endl;
    // A write-time mapping is 120 ms off. Each report pairs a wall-clock and a pipeline-clock
    // reading taken one after the other, so on a busy machine a report can be off by however long
    // its thread was held between the two (33 ms seen in a loaded run).
    EXPECT_LT(std::abs(skew_ms), 60.0);
    EXPECT_TRUE(c.pc->close().ok());
}

size_t count_dir(const char* path) {
    size_t n = 0;
    if (DIR* d = opendir(path)) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

// A full life per round: create, both tracks, offer, local description (which starts candidate
// gathering and its threads), close, release. With a receiver, also the answer, the connection
// (DTLS, SRTP, the RTP session's threads) and some media before the close.
void one_connection_life(WhipReceiver* rx) {
    auto pc = PeerConnection::create("");
    ASSERT_TRUE(pc.ok());
    StateRecorder states;
    states.attach(**pc);
    auto v = (*pc)->add_track(MediaKind::Video);
    auto a = (*pc)->add_track(MediaKind::Audio);
    ASSERT_TRUE(v.ok() && a.ok());
    (*v)->on_rtcp_feedback([](const RtcpFeedback&) {});
    auto offer = (*pc)->create_offer();
    ASSERT_TRUE(offer.ok());
    ASSERT_TRUE((*pc)->set_local_description(*offer).ok());
    if (rx) {
        auto resp = rx->post_offer(*offer);
        ASSERT_TRUE(resp.ok());
        ASSERT_TRUE((*pc)->set_remote_description(resp->body).ok());
        ASSERT_TRUE(states.wait_for(PeerConnectionState::Connected, 10s));
        for (uint16_t i = 0; i < 20; ++i) {
            EXPECT_TRUE((*v)->write(rtp_packet(i, i * 1500u, true, {0x65, 0x88}), now_ns()).ok());
            EXPECT_TRUE((*a)->write(rtp_packet(i, i * 960u, false, {0xfc}), now_ns()).ok());
        }
    }
    EXPECT_TRUE((*pc)->close().ok());
}

size_t settled_thread_count() {
    // Pooled GStreamer threads may linger briefly after their last task; wait until the count
    // stops moving.
    size_t last = count_dir("/proc/self/task");
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(50ms);
        size_t now = count_dir("/proc/self/task");
        if (now == last) return now;
        last = now;
    }
    return last;
}

TEST(PeerConnection, CreateCloseLoopLeavesNoThreadOrFileDescriptorBehind) {
    auto rx = WhipReceiver::start();
    ASSERT_TRUE(rx.ok()) << rx.error().full_text();
    struct Case {
        const char* name;
        WhipReceiver* receiver;
        int rounds;
    };
    const Case cases[] = {
        {"offer and local description only", nullptr, 10},
        {"connected with media", rx->get(), 3},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Warm-up: GStreamer's registry, plugins and process-wide caches are created once.
        one_connection_life(tc.receiver);
        size_t threads_before = settled_thread_count();
        size_t fds_before = count_dir("/proc/self/fd");
        for (int i = 0; i < tc.rounds; ++i) one_connection_life(tc.receiver);
        size_t threads_after = settled_thread_count();
        size_t fds_after = count_dir("/proc/self/fd");
        std::cout << tc.name << ": threads " << threads_before << " -> " << threads_after << ", fds " << fds_before
                  << " -> " << fds_after << std::endl;
        EXPECT_LE(threads_after, threads_before);
        EXPECT_LE(fds_after, fds_before);
    }
}

}  // namespace
}  // namespace orvel::rtc
