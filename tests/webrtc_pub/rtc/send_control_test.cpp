// What the connection lets out: the keyframe starts our payloader's packets show, the gate that
// drops what a receiver could only get late, and the rate learnt from report blocks and from
// transport-wide feedback.
#include "webrtc_pub/rtc/send_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvel::rtc {
namespace {

constexpr uint64_t kSecond = 1'000'000'000ULL;

// An RTP packet carrying `payload`; `csrcs` contributing sources and, when `extension_words` is
// set, a header extension of that many 32-bit words come before it.
std::vector<uint8_t> rtp(std::vector<uint8_t> payload, int csrcs = 0, int extension_words = -1) {
    std::vector<uint8_t> p = {
        static_cast<uint8_t>(0x80 | csrcs | (extension_words >= 0 ? 0x10 : 0)), 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    p.insert(p.end(), static_cast<size_t>(4 * csrcs), 0xEE);
    if (extension_words >= 0) {
        p.insert(p.end(), {0xBE, 0xDE, 0, static_cast<uint8_t>(extension_words)});
        p.insert(p.end(), static_cast<size_t>(4 * extension_words), 0x65);  // looks like an IDR: must be skipped
    }
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

TEST(StartsKeyframe, FindsParameterSetsAndIdrSlicesInEveryPacketForm) {
    std::vector<uint8_t> long_extension = rtp({0x65, 0x88}, 0, 0);
    long_extension[15] = 9;  // claims nine words of extension, and the packet ends after two bytes
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        bool key;
    };
    const Case cases[] = {
        {"IDR slice", rtp({0x65, 0x88}), true},
        {"SPS", rtp({0x67, 0x42}), true},
        {"PPS", rtp({0x68, 0xce}), true},
        {"P slice", rtp({0x41, 0x9a}), false},
        {"SEI", rtp({0x06, 0x05}), false},
        {"STAP-A with SPS and PPS", rtp({0x18, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68, 0xce}), true},
        {"STAP-A with the IDR second", rtp({0x18, 0x00, 0x02, 0x06, 0x05, 0x00, 0x02, 0x65, 0x88}), true},
        {"STAP-A of P slices", rtp({0x18, 0x00, 0x02, 0x41, 0x9a, 0x00, 0x02, 0x41, 0x9b}), false},
        {"STAP-A whose size runs past the end", rtp({0x18, 0x00, 0x09, 0x65, 0x88}), false},
        {"FU-A start of an IDR", rtp({0x7c, 0x85, 0xb8}), true},
        {"FU-A middle of an IDR", rtp({0x7c, 0x05, 0xb8}), false},
        {"FU-A start of a P slice", rtp({0x5c, 0x81, 0x9a}), false},
        {"after contributing sources", rtp({0x65, 0x88}, 2), true},
        {"after a header extension", rtp({0x41, 0x9a}, 0, 2), false},
        {"IDR after a header extension", rtp({0x65, 0x88}, 0, 1), true},
        {"header extension running past the end", long_extension, false},
        {"no payload", rtp({}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(starts_keyframe(c.packet), c.key) << c.name;
}

TEST(TrackGate, DropsWhatTheReceiverCouldOnlyGetLate) {
    auto gate = std::make_shared<SendGate>();
    TrackGate video(gate, true);
    TrackGate audio(gate, false);
    const auto p_slice = rtp({0x41, 0x9a});
    const auto idr = rtp({0x65, 0x88});
    const auto opus = rtp({0xfc, 0x01});

    EXPECT_FALSE(audio.may_send(opus, 5 * kSecond)) << "not connected yet";
    video.on_connected();
    audio.on_connected();
    gate->open(10 * kSecond);
    EXPECT_TRUE(audio.connection_open());
    EXPECT_FALSE(audio.may_send(opus, 9 * kSecond)) << "captured before the connection came up";
    EXPECT_TRUE(audio.may_send(opus, 10 * kSecond)) << "audio never waits for a keyframe";
    EXPECT_FALSE(video.may_send(p_slice, 11 * kSecond)) << "video waits for a keyframe";
    EXPECT_TRUE(video.may_send(idr, 11 * kSecond));
    EXPECT_TRUE(video.may_send(p_slice, 11 * kSecond)) << "and then goes on";

    gate->close();
    EXPECT_FALSE(video.may_send(idr, 12 * kSecond)) << "disconnected";
    EXPECT_FALSE(audio.connection_open());
    video.on_connected();
    gate->open(20 * kSecond);
    EXPECT_FALSE(video.may_send(idr, 19 * kSecond)) << "captured in the gap";
    EXPECT_FALSE(video.may_send(p_slice, 21 * kSecond)) << "a keyframe again after every connect";
    EXPECT_TRUE(video.may_send(idr, 21 * kSecond));
}

TEST(SendControl, OnlySettledReportsAboutOurStreamsMoveTheRate) {
    constexpr uint32_t kOurs = 0x1234;
    constexpr uint64_t kConnectedAt = 100 * kSecond;
    struct Case {
        const char* name;
        uint32_t reported_ssrc;
        uint8_t fraction_lost;  // of 256
        uint64_t first_report_at;
        uint64_t connected_at;
        bool limited;
    };
    const Case cases[] = {
        {"half of it lost, after the settling time", kOurs, 128, kConnectedAt + 3 * kSecond, kConnectedAt, true},
        {"a sound path", kOurs, 0, kConnectedAt + 3 * kSecond, kConnectedAt, false},
        {"reports about another stream", 0x9999, 128, kConnectedAt + 3 * kSecond, kConnectedAt, false},
        {"reports still covering the gap before the connect", kOurs, 128, kConnectedAt, kConnectedAt, false},
        {"reports before any connect", kOurs, 128, kConnectedAt, 0, false},
    };
    for (const auto& c : cases) {
        SendControl control;
        control.add_stream(kOurs);
        // 2 Mbit/s of video leaves; reports come every 100 ms, 100 packets further each time.
        uint64_t now = c.first_report_at;
        uint32_t highest = 5000;
        for (int i = 0; i < 15; ++i, now += kSecond / 10, highest += 100) {
            for (int k = 0; k < 20; ++k) control.on_sent(MediaKind::Video, 1250, now + k * (kSecond / 200));
            control.on_report_block({c.reported_ssrc, c.fraction_lost, highest}, now, c.connected_at);
        }
        EXPECT_EQ(control.rate_bps() < 2e6, c.limited) << c.name << ": " << control.rate_bps();
    }
}

TEST(SendControl, AReportThatJumpsFarAheadOrBackCountsNothing) {
    constexpr uint32_t kOurs = 0x1234;
    SendControl control;
    control.add_stream(kOurs);
    uint64_t now = 10 * kSecond;
    uint32_t highest = 1000;
    control.on_report_block({kOurs, 0, highest}, now, kSecond);  // the first only marks
    // Every report claims heavy loss, but each lies more than 32768 packets off the last one: a
    // receiver that restarted its count, not a measure of this path.
    for (int i = 0; i < 30; ++i) {
        now += kSecond / 10;
        highest += i % 2 == 0 ? 40000 : -40000;
        control.on_report_block({kOurs, 200, highest}, now, kSecond);
    }
    EXPECT_EQ(control.rate_bps(), SendRateEstimate::kStartBps);
}

TEST(SendControl, RoundTripsFromOurReportsShowTheQueueAndBringTheRateDown) {
    constexpr uint32_t kOurs = 0x1234;
    SendControl control;
    control.add_stream(kOurs);
    uint64_t now = 10 * kSecond;
    uint32_t highest = 0;
    // 4 Mbit/s leaves; each second a sender report goes out and the receiver quotes it back after
    // holding it 5 ms (DLSR), while the round trip grows from 40 ms by 60 ms a second: a queue.
    for (int i = 0; i < 8; ++i) {
        for (int k = 0; k < 100; ++k) control.on_sent(MediaKind::Video, 5000, now + k * (kSecond / 100));
        now += kSecond;
        const uint32_t ntp_middle = 0x10000 * static_cast<uint32_t>(i + 1);
        control.on_sender_report_sent({kOurs, ntp_middle}, now);
        control.on_sender_report_sent({0x9999, ntp_middle + 1}, now);  // not ours: never quoted
        const uint64_t rtt = (40 + 60 * static_cast<uint64_t>(i)) * 1'000'000ULL;
        const uint32_t dlsr = 5 * 65536 / 1000;
        control.on_report_block({kOurs, 0, highest += 400, ntp_middle, dlsr}, now + rtt + 5'000'000, kSecond);
    }
    EXPECT_GT(control.queue_delay_ms(), SendRateEstimate::kQueueLimitMs);
    EXPECT_LT(control.rate_bps(), 4e6) << "no loss at all, but the queue grew";

    // A block quoting a report we never sent measures nothing.
    SendControl other;
    other.add_stream(kOurs);
    other.on_report_block({kOurs, 0, 100, 0xABCD, 0}, 20 * kSecond, kSecond);
    EXPECT_EQ(other.queue_delay_ms(), 0);
}

// A receiver quotes our last report in each of its own until our next one arrives. One report
// that met a queue, quoted for seconds, is one sample: counted each time it held a queue that had
// long drained in the estimate and cut it again and again, to the floor.
TEST(SendControl, AReportQuotedAgainAndAgainCountsOnce) {
    constexpr uint32_t kOurs = 0x1234;
    SendControl control;
    control.add_stream(kOurs);
    uint64_t now = 10 * kSecond;
    auto send_for = [&](uint64_t span) {
        for (uint64_t t = 0; t < span; t += kSecond / 100) control.on_sent(MediaKind::Video, 5000, now + t);
        now += span;
    };
    // A path of 10 ms, then one report of ours that waited 200 ms in a queue.
    uint32_t ntp_middle = 0x10000;
    for (int i = 0; i < 4; ++i, ntp_middle += 0x4000) {
        send_for(kSecond / 4);
        control.on_sender_report_sent({kOurs, ntp_middle}, now);
        control.on_report_block({kOurs, 0, 0, ntp_middle, 0}, now + 10'000'000, kSecond);
    }
    send_for(kSecond / 4);
    control.on_sender_report_sent({kOurs, ntp_middle}, now);
    const uint64_t quoted_at = now;
    control.on_report_block({kOurs, 0, 0, ntp_middle, 0}, quoted_at + 210'000'000, kSecond);
    const double after_one = control.rate_bps();
    // The receiver quotes it for the next 5 s, each time with the longer hold it adds (DLSR).
    for (int i = 1; i <= 25; ++i) {
        now = quoted_at + 210'000'000 + i * (kSecond / 5);
        const auto held = static_cast<uint32_t>((now - quoted_at - 210'000'000) * 65536 / kSecond);
        control.on_report_block({kOurs, 0, 0, ntp_middle, held}, now, kSecond);
    }
    EXPECT_EQ(control.rate_bps(), after_one) << "one sample, one move at most";
}

TEST(SendControl, TheVideoGetsThePathLessTheAudio) {
    constexpr uint32_t kOurs = 0x1234;
    SendControl control;
    control.add_stream(kOurs);
    uint64_t now = 10 * kSecond;
    EXPECT_EQ(control.video_rate_bps(now), SendRateEstimate::kStartBps) << "unlimited: all of it";
    uint32_t highest = 0;
    for (int i = 0; i < 20; ++i, now += kSecond / 10, highest += 100) {
        for (int k = 0; k < 10; ++k) {
            control.on_sent(MediaKind::Video, 2500, now + k * (kSecond / 100));
            control.on_sent(MediaKind::Audio, 160, now + k * (kSecond / 100));
        }
        control.on_report_block({kOurs, 160, highest}, now, kSecond);
    }
    const double all = control.rate_bps();
    ASSERT_LT(all, SendRateEstimate::kMaxBps);
    const double video = control.video_rate_bps(now);
    EXPECT_LT(video, all);
    EXPECT_NEAR(all - video, 160 * 8 * 100, 160 * 8 * 100 * 0.25) << "about the audio's 128 kbit/s";
    EXPECT_GT(control.pacing_rate_bps(now), video) << "the pacer smooths bursts, it does not hold the stream";
}

TEST(SendControl, TheReceiversOwnEstimateCapsTheRateOnlyWhileTransportFeedbackComes) {
    SendControl control;
    control.add_stream(0x1234);
    uint64_t now = 10 * kSecond;
    // One packet out and its arrival reported 10 ms later (on a receiver clock 5 s ahead).
    auto packet_heard_of = [&] {
        const TransportPacketStatus arrival{control.on_sent(MediaKind::Video, 1000, now), true,
                                            static_cast<int64_t>(now / 1000) + 5'010'000};
        control.on_transport_feedback(std::span(&arrival, 1), now);
    };
    control.on_receiver_estimate(2.5e6, now);
    EXPECT_EQ(control.rate_bps(), SendRateEstimate::kStartBps)
        << "without transport-wide feedback it is a browser's guess from our capture times";
    packet_heard_of();
    EXPECT_EQ(control.rate_bps(), 2.5e6);
    EXPECT_EQ(control.video_rate_bps(now), 2.5e6) << "no audio sent: none to leave room for";
    now += kSecond / 10;
    control.on_receiver_estimate(1e3, now);
    EXPECT_EQ(control.rate_bps(), SendRateEstimate::kMinBps) << "never below the floor";
    now += kSecond / 10;
    packet_heard_of();
    control.on_receiver_estimate(200e6, now);
    EXPECT_EQ(control.rate_bps(), SendRateEstimate::kStartBps) << "a higher one lifts the ceiling, no further";
    control.on_receiver_estimate(1e6, now);
    EXPECT_EQ(control.rate_bps(), 1e6);
    now += 3 * kSecond;
    control.on_receiver_estimate(0.9e6, now);
    EXPECT_EQ(control.rate_bps(), SendRateEstimate::kStartBps) << "the feedback has lapsed";
}

// A sender of `sent_bps` in 1000-byte packets through a link of `link_bps` (a path of 10 ms, on
// a receiver clock 5 s ahead of ours), with transport-wide feedback every 50 ms on what arrived.
struct FeedbackRun {
    double rate_bps_at_cut = 0;  // the rate just after the first cut
    double queue_ms_at_cut = 0;  // how long the link's queue was then
    double rate_bps_at_end = 0;
};
FeedbackRun run_through_link(double link_bps, double seconds) {
    SendControl control;
    control.add_stream(0x1234);
    FeedbackRun run;
    uint64_t now = 10 * kSecond;
    const uint64_t end = now + static_cast<uint64_t>(seconds * 1e9);
    uint64_t link_free = 0;
    struct InFlight {
        uint16_t seq;
        int64_t arrival_us;
    };
    std::vector<InFlight> in_flight;
    uint64_t next_feedback = now + kSecond / 20;
    double next_send = static_cast<double>(now);
    while (now < end) {
        now += kSecond / 1000;
        // Send what the allowed rate lets out this millisecond (at most 8 Mbit/s).
        const double rate = std::min(8e6, control.rate_bps());
        while (next_send <= static_cast<double>(now)) {
            const uint16_t seq = control.on_sent(MediaKind::Video, 1000, now);
            link_free = std::max(link_free, now) + static_cast<uint64_t>(1000 * 8 / link_bps * 1e9);
            in_flight.push_back({seq, static_cast<int64_t>((link_free + 10'000'000 + 5 * kSecond) / 1000)});
            next_send += 1000 * 8 / rate * 1e9;
        }
        if (now < next_feedback) continue;
        next_feedback += kSecond / 20;
        std::vector<TransportPacketStatus> arrived;
        const auto here_us = static_cast<int64_t>((now + 5 * kSecond) / 1000);
        std::erase_if(in_flight, [&](const InFlight& p) {
            if (p.arrival_us > here_us) return false;
            arrived.push_back({p.seq, true, p.arrival_us});
            return true;
        });
        const double before = control.rate_bps();
        control.on_transport_feedback(arrived, now);
        if (run.rate_bps_at_cut == 0 && control.rate_bps() < std::min(before, 8e6)) {
            run.rate_bps_at_cut = control.rate_bps();
            run.queue_ms_at_cut = static_cast<double>(link_free - std::min(link_free, now)) / 1e6;
        }
    }
    run.rate_bps_at_end = control.rate_bps();
    return run;
}

TEST(SendControl, TransportFeedbackCutsToWhatArrivesBeforeTheLinksBufferFills) {
    struct Case {
        const char* link;
        double link_bps;
        // The queue the cut may leave behind: a router's buffer holds about 200 ms. At twice the
        // link's rate the feedback itself comes that late (it reports packets sent half as long
        // ago): only the rate it cuts to can be asked of it.
        double queue_ms_at_cut_below;
    };
    for (const Case& c : {Case{"a little slower than the stream", 6.5e6, 200}, Case{"half the stream", 4e6, 400}}) {
        const FeedbackRun run = run_through_link(c.link_bps, 6);
        ASSERT_GT(run.rate_bps_at_cut, 0) << c.link << ": it never came down";
        EXPECT_LT(run.queue_ms_at_cut, c.queue_ms_at_cut_below) << c.link;
        EXPECT_GE(run.rate_bps_at_cut, 0.65 * c.link_bps) << c.link << ": a cut to what arrived, not below";
        EXPECT_LT(run.rate_bps_at_cut, c.link_bps) << c.link;
        EXPECT_GE(run.rate_bps_at_end, 0.6 * c.link_bps) << c.link << ": and it stays near the link";
        EXPECT_LT(run.rate_bps_at_end, 1.2 * c.link_bps) << c.link;
    }
    // A link that carries all of it: nothing to cut.
    EXPECT_EQ(run_through_link(20e6, 6).rate_bps_at_cut, 0);
}

TEST(SendControl, TransportFeedbackOnPacketsNeverSentOrHeardOfAlreadyChangesNothing) {
    SendControl control;
    control.add_stream(0x1234);
    const uint64_t now = 10 * kSecond;
    for (int i = 0; i < 100; ++i) control.on_sent(MediaKind::Video, 1000, now + i * 1'000'000ULL);
    // Numbers 5000 on were never sent; each says it waited a second longer than the one before.
    std::vector<TransportPacketStatus> strangers;
    for (uint16_t seq = 5000; seq < 5100; ++seq) strangers.push_back({seq, true, (seq - 5000) * 1'000'000LL});
    control.on_transport_feedback(strangers, now + kSecond);
    EXPECT_EQ(control.queue_delay_ms(), 0);
    EXPECT_EQ(control.rate_bps(), SendRateEstimate::kStartBps);

    // The first 50 arrive after 10 ms each; told again, with a queue, they count once.
    std::vector<TransportPacketStatus> first;
    for (uint16_t seq = 0; seq < 50; ++seq) first.push_back({seq, true, (seq + 10) * 1000LL});
    control.on_transport_feedback(first, now + 100'000'000ULL);
    for (auto& p : first) p.arrival_us += 500'000;
    control.on_transport_feedback(first, now + 600'000'000ULL);
    EXPECT_LT(control.queue_delay_ms(), 1);
    EXPECT_EQ(control.rate_bps(), SendRateEstimate::kStartBps);
}

}  // namespace
}  // namespace orvel::rtc
