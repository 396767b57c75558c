/*
 * Checks the arithmetic that turns nanosecond capture times into RTP timestamps, and the sequence
 * numbers and header that go with them. rtp_timestamp maps each stamp on its own against an epoch,
 * while audio_rtp_timestamp adds the samples sent to the first packet's offset, so audio advances
 * evenly. The last test goes the other way, from a frame number back to a nanosecond time.
 */
#include "webrtc_pub/rtp_packet.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace orvel::webrtc_pub;

// The result is elapsed nanoseconds times rate over 10^9, cut down to whole ticks and then to 32
// bits. 11,111 ns at 90 kHz is 0.99999 ticks and gives 0; likewise 16,666,666 ns would give 1499,
// hence the rounded-up 1/60 s. The last case multiplies to 3.6e22, more than 64 bits hold.
TEST(RtpClock, VideoAndAudioTimestampsFromCaptureClock) {
    struct Case {
        const char* name;
        uint64_t ts_ns;
        uint64_t epoch_ns;
        uint32_t rate;
        uint32_t expected;
    };
    const uint64_t e = 5'000'000'000ULL;
    const Case cases[] = {
        {"at the epoch", e, e, 90000, 0},
        {"one second later", e + 1'000'000'000ULL, e, 90000, 90000},
        {"1/60 s later (rounded up)", e + 16'666'667ULL, e, 90000, 1500},
        {"just under one tick", e + 11'111ULL, e, 90000, 0},
        {"before the epoch clamps to 0", e - 1'000'000ULL, e, 90000, 0},
        {"long before the epoch clamps to 0", 1, e, 48000, 0},
        {"wraps at 32 bits", e + 47'721'858'900'000ULL, e, 90000, 5},  // 2^32 + 5 ticks
        {"audio 20 ms", e + 20'000'000ULL, e, 48000, 960},
        {"huge difference needs 128-bit product", e + 400'000'000'000'000'000ULL, e, 90000,
         static_cast<uint32_t>(36'000'000'000'000ULL)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rtp_timestamp(c.ts_ns, c.epoch_ns, c.rate), c.expected) << c.name;
    }
}

TEST(RtpClock, AudioRunsFromSamplesSentAnchoredAtFirstPacket) {
    const uint64_t epoch = 1'000'000'000ULL;
    const uint64_t first_audio = epoch + 7'300'000ULL;  // 7.3 ms after the video epoch
    const uint32_t t0 = audio_rtp_timestamp(first_audio, 0, epoch);
    EXPECT_EQ(t0, 350u);  // 7.3 ms * 48 kHz = 350.4
    for (uint64_t k = 1; k < 5000; k += 997) {
        EXPECT_EQ(audio_rtp_timestamp(first_audio, k * kAudioFramesPerPacket, epoch), t0 + k * 960);
    }
    // First audio captured before the epoch (video came first but was stamped later).
    EXPECT_EQ(audio_rtp_timestamp(epoch - 30'000'000ULL, 0, epoch), 0u);
    // A start 30 ms early is -1440 samples, so 1920 samples sent land at 480. The clamp must apply
    // to the sum: an offset clamped to 0 first would give 1920.
    EXPECT_EQ(audio_rtp_timestamp(epoch - 30'000'000ULL, 2 * 960, epoch), 480u);
}

TEST(RtpClock, SequenceCountersStartRandomlyAndWrap) {
    std::set<uint16_t> starts;
    for (int i = 0; i < 64; ++i) starts.insert(SequenceCounter().peek());
    EXPECT_GT(starts.size(), 50u);

    SequenceCounter seq(65534);
    EXPECT_EQ(seq.next(), 65534);
    EXPECT_EQ(seq.next(), 65535);
    EXPECT_EQ(seq.next(), 0);
    EXPECT_EQ(seq.next(), 1);
}

TEST(RtpClock, HeaderRoundTrips) {
    uint8_t buf[kRtpHeaderSize];
    write_rtp_header(buf, 0xBEEF, 0xDEADBEEF, true);
    RtpHeaderView h;
    ASSERT_TRUE(parse_rtp_header(buf, h));
    EXPECT_EQ(buf[0], 0x80);
    EXPECT_TRUE(h.marker);
    EXPECT_EQ(h.sequence, 0xBEEF);
    EXPECT_EQ(h.timestamp, 0xDEADBEEF);
    EXPECT_EQ(h.ssrc, 0u);
    // Reusing the buffer shows that a false marker clears the bit the first header set.
    write_rtp_header(buf, 1, 2, false);
    ASSERT_TRUE(parse_rtp_header(buf, h));
    EXPECT_FALSE(h.marker);
    EXPECT_EQ(h.payload_type, 0);
}

// Each expected time is the newest packet's stamp plus the frames past that packet's first one at
// 48 kHz. For the slow card, the second packet begins at frame 48000, stamped 1001 ms; frame 48960
// is 20 ms further, so 1021 ms, where counting from the start would give 1020.
TEST(RtpClock, AudioSenderTimeFollowsTheRecordingsStamps) {
    constexpr uint64_t kMs = 1'000'000;
    const uint64_t start = 50'000 * kMs;
    struct Packet {
        uint64_t stamp_ns;
        uint64_t frames;
    };
    struct Case {
        const char* name;
        std::vector<Packet> recorded;
        uint64_t frame;  // asked for after the last packet was recorded
        uint64_t expected_ns;
    };
    const Case cases[] = {
        {"stamps as the count says", {{start, 480}, {start + 10 * kMs, 480}}, 960, start + 20 * kMs},
        {"the server's latency arrived after the first packet: 30 ms later from then on",
         {{start, 480}, {start + 40 * kMs, 480}, {start + 50 * kMs, 480}},
         960,
         start + 50 * kMs},
        {"a card 0.1 % slow: the count runs ahead of its stamps",
         {{start, 48000}, {start + 1001 * kMs, 48000}},
         48000 + 960,
         start + 1021 * kMs},
        {"sound lost in an overflow: the stamps jump, the count does not",
         {{start, 480}, {start + 100 * kMs, 480}},
         480,
         start + 100 * kMs},
        {"a stamp earlier than its count", {{start, 480}, {start + 5 * kMs, 480}}, 480, start + 5 * kMs},
    };
    for (const auto& c : cases) {
        AudioPlayedClock clock;
        EXPECT_FALSE(clock.started());
        for (const auto& p : c.recorded) clock.on_recorded(p.stamp_ns, p.frames);
        EXPECT_TRUE(clock.started());
        EXPECT_EQ(clock.first_ns(), start) << c.name;
        EXPECT_EQ(clock.time_of(c.frame), c.expected_ns) << c.name;
    }
}
