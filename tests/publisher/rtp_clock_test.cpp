/*
 * Checks the arithmetic that turns capture times in nanoseconds into 32-bit RTP timestamps, along
 * with the 16-bit sequence counter and the fixed packet header. Video time is converted from the
 * clock for each packet, while audio is anchored once and then counted in samples.
 */
#include "webrtc_pub/rtp_packet.h"

#include <gtest/gtest.h>

#include <set>

using namespace orvel::webrtc_pub;

TEST(RtpClock, VideoAndAudioTimestampsFromCaptureClock) {
    struct Case {
        const char* name;
        uint64_t ts_ns;
        uint64_t epoch_ns;
        uint32_t rate;
        uint32_t expected;
    };
    const uint64_t e = 5'000'000'000ULL;
    // Fractions of a tick are cut off: 11,111 ns at 90 kHz is 0.99999 ticks and gives 0. That is
    // why the 1/60 s row rounds its time up, as 16,666,666 ns would give 1499.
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
    // Equality far into the stream shows that no rounding error builds up: whole packets of 960
    // samples are added to the first value.
    for (uint64_t k = 1; k < 5000; k += 997) {
        EXPECT_EQ(audio_rtp_timestamp(first_audio, k * kAudioFramesPerPacket, epoch), t0 + k * 960);
    }
    // First audio captured before the epoch (video came first but was stamped later).
    EXPECT_EQ(audio_rtp_timestamp(epoch - 30'000'000ULL, 0, epoch), 0u);
    // 30 ms before the epoch is -1440 samples, so two packets later the result is 1920 - 1440 =
    // 480. The clamp to 0 applies to the sum, not to the starting offset.
    EXPECT_EQ(audio_rtp_timestamp(epoch - 30'000'000ULL, 2 * 960, epoch), 480u);
}

TEST(RtpClock, SequenceCountersStartRandomlyAndWrap) {
    std::set<uint16_t> starts;
    for (int i = 0; i < 64; ++i) starts.insert(SequenceCounter().peek());
    // Leaves room for a few equal starts, which random 16-bit values may produce.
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
    // RTP version 2 with no padding, extension or contributing sources.
    EXPECT_EQ(buf[0], 0x80);
    EXPECT_TRUE(h.marker);
    EXPECT_EQ(h.sequence, 0xBEEF);
    EXPECT_EQ(h.timestamp, 0xDEADBEEF);
    EXPECT_EQ(h.ssrc, 0u);
    write_rtp_header(buf, 1, 2, false);
    ASSERT_TRUE(parse_rtp_header(buf, h));
    EXPECT_FALSE(h.marker);
    EXPECT_EQ(h.payload_type, 0);
}
