/*
 * Drives the Opus encoder with generated stereo sound and checks both its bookkeeping and what a
 * decoder makes of its packets. Input is interleaved floats in chunks of any size; each 1920
 * values (960 per channel, 20 ms at 48 kHz) become one packet, and the rest waits in the encoder
 * for the next call. The later tests decode the packets and measure level, pitch, bitrate and
 * delay. Each case makes a fresh encoder, because leftover values and codec state carry over
 * between calls.
 */
#include "encoder/opus_encoder.h"
#include "encoder/quality.h"
#include "opus_test_util.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <string>

namespace orvel {
namespace {

using namespace opus_test;

// Returns null after recording a failure, since a fatal assertion cannot be used in a function
// that returns a value. Callers therefore assert on the pointer before using it.
std::unique_ptr<OpusAudioEncoder> make_encoder(int32_t bitrate = kOpusBitrate) {
    auto created = OpusAudioEncoder::create(bitrate);
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().full_text());
    return created.ok() ? std::move(created).value() : nullptr;
}

// The fatal check on data leaves this helper, not the calling test.
void expect_well_formed(const std::vector<EncodedAudioPacket>& packets) {
    for (const auto& p : packets) {
        ASSERT_NE(p.data, nullptr);
        EXPECT_GT(p.data->size(), 0u);
        EXPECT_LE(p.data->size(), 1500u);
        EXPECT_EQ(p.duration_ns, 20'000'000u);
        // Each one is a single 20 ms Opus frame of 960 samples at 48 kHz.
        EXPECT_EQ(opus_packet_get_nb_samples(p.data->data(), static_cast<opus_int32>(p.data->size()), 48000), 960);
        EXPECT_EQ(opus_packet_get_nb_channels(p.data->data()), 2);
    }
}

TEST(OpusAudioEncoder, PacketsFollowWholeFramesAcrossCalls) {
    struct Case {
        const char* name;
        // Sizes count single floats, not left/right pairs, so an odd size splits a pair between
        // two calls.
        std::vector<size_t> call_sizes;
        // Empty here or in pending_after means that the value is not checked call by call.
        std::vector<size_t> packets_per_call;
        std::vector<size_t> pending_after;
    };
    // In "uneven chunks" the second call brings the total to 2000: one packet leaves and 80 values
    // wait. The third makes 1080, and the fourth 2080, which gives a packet and leaves 160.
    const Case cases[] = {
        {"1919 then 1", {1919, 1}, {0, 1}, {1919, 0}},
        {"two frames at once", {3840}, {2}, {0}},
        {"empty", {0}, {0}, {0}},
        {"empty keeps the leftover", {100, 0, 0}, {0, 0, 0}, {100, 100, 100}},
        {"uneven chunks", {1000, 1000, 1000, 1000}, {0, 1, 0, 1}, {1000, 80, 1080, 160}},
        {"odd counts", {1921, 1919}, {1, 1}, {1, 0}},
        {"one frame exactly", {1920}, {1}, {0}},
        {"more than the initial room", {7680 + 1919}, {4}, {1919}},
        {"one value at a time", std::vector<size_t>(1920, 1), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoder = make_encoder();
        ASSERT_NE(encoder, nullptr);
        // Long enough for every case; the largest takes 7680 + 1919 = 9599 values.
        const auto signal = stereo_tone(20000, 440, 440, 0.3f);
        size_t offset = 0;
        size_t total = 0;
        for (size_t i = 0; i < c.call_sizes.size(); ++i) {
            std::vector<EncodedAudioPacket> out;
            encoder->encode(std::span<const float>(signal.data() + offset, c.call_sizes[i]), out);
            offset += c.call_sizes[i];
            total += out.size();
            expect_well_formed(out);
            if (!c.packets_per_call.empty()) {
                EXPECT_EQ(out.size(), c.packets_per_call[i]) << "call " << i;
            }
            if (!c.pending_after.empty()) {
                EXPECT_EQ(encoder->pending_values(), c.pending_after[i]) << "call " << i;
            }
            // A full frame must not be left waiting: it has to be encoded in the call that
            // completes it.
            EXPECT_LT(encoder->pending_values(), 1920u);
        }
        // Whole-number division drops the unfinished frame. For the case of 1920 single values
        // this is the check that one packet came out.
        EXPECT_EQ(total, offset / 1920);
    }
}

TEST(OpusAudioEncoder, AppendsToTheCallersListOldestFirst) {
    auto encoder = make_encoder();
    ASSERT_NE(encoder, nullptr);
    // Frame 0 silent, frame 1 loud noise: the loud one must come out second and be larger.
    std::vector<float> samples(1920, 0.f);
    const auto loud = noise(1920);
    samples.insert(samples.end(), loud.begin(), loud.end());

    std::vector<EncodedAudioPacket> out;
    // Three bytes and a duration of 1 cannot be mistaken for an encoder packet, so the checks
    // below show that encode() appends and does not clear.
    out.push_back({std::make_shared<const std::vector<uint8_t>>(3, 7), 1});  // already there: kept
    encoder->encode(samples, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(*out[0].data, std::vector<uint8_t>(3, 7));
    EXPECT_EQ(out[1].duration_ns, 20'000'000u);
    EXPECT_EQ(out[2].duration_ns, 20'000'000u);
    // The sizes reveal the order, since both packets have the same duration.
    EXPECT_LT(out[1].data->size(), out[2].data->size());
}

TEST(OpusAudioEncoder, DigitalSilenceStillGivesOnePacketPerFrame) {
    auto encoder = make_encoder();
    ASSERT_NE(encoder, nullptr);
    // One second of sound. A silent frame must still yield its packet, or the packet durations
    // would no longer add up to the time fed in.
    const std::vector<float> silence(50 * 1920, 0.f);
    const auto packets = encoder->encode(silence);
    ASSERT_EQ(packets.size(), 50u);
    expect_well_formed(packets);
    // Still silence after decoding.
    const auto decoded = decode_all(packets);
    ASSERT_EQ(decoded.size(), 50u * 1920u);
    double peak = 0;
    for (float v : decoded) peak = std::max(peak, static_cast<double>(std::fabs(v)));
    EXPECT_LT(peak, 1e-3);
}

TEST(OpusAudioEncoder, StereoToneSurvivesADecodeRoundTrip) {
    struct Case {
        // Zero stands for a silent channel.
        double left_hz, right_hz;
    };
    const Case cases[] = {{440, 440}, {440, 880}, {440, 0}, {0, 440}};
    const float amplitude = 0.5f;
    // The RMS of a sine is its amplitude over the square root of two, here about 0.354, so the 10
    // % margin below accepts roughly 0.318 to 0.389.
    const double tone_rms = amplitude / std::sqrt(2.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left_hz << " Hz / " << c.right_hz << " Hz");
        auto encoder = make_encoder();
        ASSERT_NE(encoder, nullptr);
        // 80 frames fed in chunks that never line up with a frame, as the capture delivers them.
        const auto signal = stereo_tone(80 * 960, c.left_hz, c.right_hz, amplitude);
        std::vector<EncodedAudioPacket> packets;
        // The 153600 values take 125 calls, the last with 584. Packets gather in one list across
        // them.
        for (size_t offset = 0; offset < signal.size(); offset += 1234) {
            const size_t n = std::min<size_t>(1234, signal.size() - offset);
            encoder->encode(std::span<const float>(signal.data() + offset, n), packets);
        }
        ASSERT_EQ(packets.size(), 80u);
        expect_well_formed(packets);
        const auto decoded = decode_all(packets);
        ASSERT_EQ(decoded.size(), signal.size());

        // One second from frame 10 on, past the encoder's start-up.
        const double hz[2] = {c.left_hz, c.right_hz};
        for (size_t ch = 0; ch < 2; ++ch) {
            SCOPED_TRACE(ch == 0 ? "left" : "right");
            if (hz[ch] == 0) {
                // A silent channel has no tone to compare, so its level is checked instead: sound
                // leaking over from the other side would raise it.
                EXPECT_LT(channel_stats(decoded, ch, 9600, 48000, 440).rms, 0.01);
                continue;
            }
            const auto stats = channel_stats(decoded, ch, 9600, 48000, hz[ch]);
            EXPECT_NEAR(stats.rms, tone_rms, tone_rms * 0.1);
            EXPECT_GT(stats.tone_share, 0.98);
            // And not some other tone.
            const double other = hz[ch] == 440 ? 880 : 440;
            // In the 440/880 case this also catches swapped channels.
            EXPECT_LT(channel_stats(decoded, ch, 9600, 48000, other).tone_share, 0.01);
        }
    }
}

TEST(OpusAudioEncoder, RequestedBitrateShapesThePacketSize) {
    // Noise makes the variable-bitrate encoder use about what it was asked for.
    const auto signal = noise(100 * 1920);
    // The allowed error is a quarter of the request, so 64000 may come out between 48 and 80
    // kbit/s.
    for (int32_t bitrate : {64000, 128000, kOpusBitrate}) {
        SCOPED_TRACE(bitrate);
        auto encoder = make_encoder(bitrate);
        ASSERT_NE(encoder, nullptr);
        const auto packets = encoder->encode(signal);
        ASSERT_EQ(packets.size(), 100u);
        const size_t bytes = std::accumulate(packets.begin(), packets.end(), size_t{0},
                                             [](size_t sum, const auto& p) { return sum + p.data->size(); });
        // For example, 32000 bytes over two seconds are 128 kbit/s.
        const double kbps = static_cast<double>(bytes) * 8 / 2.0 / 1000.0;  // 100 packets = 2 s
        EXPECT_NEAR(kbps, bitrate / 1000.0, bitrate / 1000.0 * 0.25);
    }
}

TEST(OpusAudioEncoder, CreationErrors) {
    struct Case {
        int32_t bitrate;
        const char* error;  // nullptr: created
    };
    // OPUS_AUTO and OPUS_BITRATE_MAX are themselves negative numbers (-1000 and -1), so a plain
    // "must be positive" check would wrongly refuse them. Zero and other negative values fail, and
    // the expected text joins the step, the call and libopus's own message.
    const Case cases[] = {
        {kOpusBitrate, nullptr},
        {6000, nullptr},
        {510000, nullptr},
        {std::numeric_limits<int32_t>::max(), nullptr},  // libopus clamps it
        {OPUS_AUTO, nullptr},
        {OPUS_BITRATE_MAX, nullptr},
        {0, "opus bitrate: opus_encoder_ctl: invalid argument"},
        {-5, "opus bitrate: opus_encoder_ctl: invalid argument"},
        {std::numeric_limits<int32_t>::min(), "opus bitrate: opus_encoder_ctl: invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bitrate);
        auto created = OpusAudioEncoder::create(c.bitrate);
        if (c.error == nullptr) {
            ASSERT_TRUE(created.ok()) << created.error().full_text();
            // A new encoder starts with no leftover values.
            EXPECT_EQ(created.value()->pending_values(), 0u);
        } else {
            ASSERT_FALSE(created.ok());
            EXPECT_EQ(created.error().full_text(), c.error);
        }
    }
}

// The decoded sound lags what went in by exactly the delay the encoder reports: the lag at which
// the decoded signal matches the input best.
TEST(OpusAudioEncoder, DecodedSoundLagsByTheReportedDelay) {
    auto encoder = make_encoder();
    ASSERT_NE(encoder, nullptr);
    const uint64_t delay_ns = encoder->delay_ns();
    EXPECT_GT(delay_ns, 0u);
    // Less than one frame, which is what lets the search below stop at 960 lags.
    EXPECT_LT(delay_ns, 20'000'000u);

    const auto signal = noise(50 * 960 * 2);  // no period that another lag could match
    std::vector<EncodedAudioPacket> packets;
    encoder->encode(signal, packets);
    const auto decoded = decode_all(packets);
    ASSERT_EQ(decoded.size(), signal.size());

    // Counted in samples per channel. The furthest index read is 28800 + 959, well inside the
    // 48000 decoded, so no lag runs past the end.
    const size_t from = 10 * 960, frames = 20 * 960;  // past the start-up, 400 ms
    size_t best_lag = 0;
    double best = -1;
    for (size_t lag = 0; lag < 960; ++lag) {
        double sum = 0;
        // Correlates the left channel alone, hence the step of two. The sum peaks where the
        // shifted output lines up with the input.
        for (size_t i = from; i < from + frames; ++i) sum += decoded[2 * (i + lag)] * signal[2 * i];
        if (sum > best) {
            best = sum;
            best_lag = lag;
        }
    }
    // Turns samples into nanoseconds, rounding down: a lag of 312 gives 6500000 and 313 gives
    // 6520833. The match is exact, so the reported delay has to round the same way.
    EXPECT_EQ(best_lag * 1'000'000'000ULL / 48000, delay_ns);
}

}  // namespace
}  // namespace orvel
