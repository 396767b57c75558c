// The real libopus encodes every frame here; chosen calls are made to fail on the way in, to show
// that a frame libopus rejects is logged and skipped while the frames around it go on.
#include "core/log.h"
#include "encoder/opus_encoder.h"
#include "opus_test_util.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>

namespace {
// Stands in for libopus's opus_encode_float with a wrapper that counts calls and returns a chosen
// error for chosen call numbers, passing the others on to the real function. The test sets these
// globals before encode and reads g_calls afterwards, so wrapper and test work through one plain
// shared state. A case must reset g_calls and fill g_fail_calls after the encoder is made, then
// clear the set before the later frames are encoded.
std::set<int> g_fail_calls;  // 0-based call numbers that fail
int g_calls = 0;
int g_fail_code = OPUS_INTERNAL_ERROR;
}  // namespace

extern "C" opus_int32 opus_encode_float(OpusEncoder* st, const float* pcm, int frame_size, unsigned char* data,
                                        opus_int32 max_data_bytes) {
    using Fn = opus_int32 (*)(OpusEncoder*, const float*, int, unsigned char*, opus_int32);
    // RTLD_NEXT starts the search after the object holding this wrapper; a plain lookup could find
    // the wrapper again and recurse without end.
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "opus_encode_float"));
    const int call = g_calls++;
    if (g_fail_calls.count(call) != 0) return g_fail_code;
    return real(st, pcm, frame_size, data, max_data_bytes);
}

namespace orvel {
namespace {

TEST(OpusAudioEncoderFailure, FailedFrameIsLoggedAndSkipped) {
    struct Case {
        std::set<int> failing;
        int code;
        const char* text;
        size_t expected_packets;
    };
    const Case cases[] = {
        {{1}, OPUS_INTERNAL_ERROR, "[OrvelStream] opus encode failed: opus_encode_float: internal error", 4},
        {{0, 4}, OPUS_BUFFER_TOO_SMALL, "[OrvelStream] opus encode failed: opus_encode_float: buffer too small", 3},
        {{0, 1, 2, 3, 4}, OPUS_BAD_ARG, "[OrvelStream] opus encode failed: opus_encode_float: invalid argument", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto created = OpusAudioEncoder::create(256000);
        ASSERT_TRUE(created.ok());
        auto& encoder = *created.value();
        g_calls = 0;
        g_fail_calls = c.failing;
        g_fail_code = c.code;

        log::Capture capture;
        // 4900 stereo frames hold five 960-sample frames of 20 ms and leave 100 over, which are
        // the 200 pending values checked below.
        const auto signal = opus_test::stereo_tone(5 * 960 + 100, 440, 440, 0.4f);
        const auto packets = encoder.encode(signal);
        g_fail_calls.clear();

        EXPECT_EQ(g_calls, 5);
        EXPECT_EQ(packets.size(), c.expected_packets);
        EXPECT_EQ(encoder.pending_values(), 200u);
        EXPECT_EQ(capture.count(c.text), c.failing.size());
        size_t warnings = 0;
        for (const auto& r : capture.records()) {
            if (r.message != c.text) continue;
            ++warnings;
            EXPECT_EQ(r.level, log::Level::Warn);
            EXPECT_EQ(r.target, "orvelstream_lib::encoder::opus");
        }
        EXPECT_EQ(warnings, c.failing.size());
        for (const auto& p : packets) {
            EXPECT_EQ(p.duration_ns, 20'000'000u);
            EXPECT_EQ(opus_packet_get_nb_samples(p.data->data(), static_cast<opus_int32>(p.data->size()), 48000), 960);
        }

        // Later frames are unaffected.
        const auto more = encoder.encode(opus_test::stereo_tone(1920, 440, 440, 0.4f));
        // 200 pending values plus 3840 new ones make 4040, enough for two frames of 1920 values.
        EXPECT_EQ(more.size(), 2u);
    }
}

}  // namespace
}  // namespace orvel
