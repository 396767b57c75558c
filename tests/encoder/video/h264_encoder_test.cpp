// The encoder's output decoded by libavcodec's own H.264 decoder.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "core/log.h"
#include "encoder/annexb.h"
#include "encoder/h264_encoder.h"
#include "encoder/h264_level.h"
#include "encoder/nv12_converter.h"
#include "encoder/video/test_pictures.h"

namespace orvel {
namespace {

using testpic::Picture;

// Encodes synthetic pictures and checks the result from two sides: the NAL units of each access
// unit, and the pixels, colour tags and picture types that a separate decoder recovers. The stream
// tests build a configuration with software_config, create an encoder, feed it pictures with
// rising timestamps and pass the output to Decoder, which fills one Decoded per picture.
// log::Capture must exist before create where a test checks the choice of encoder, since that
// choice is logged during creation. Decoded holds copies of the planes, so it stays valid after
// later decode calls.
struct Decoded {
    int width = 0, height = 0;
    bool key = false;
    AVPictureType pict_type = AV_PICTURE_TYPE_NONE;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic trc = AVCOL_TRC_UNSPECIFIED;
    AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
    std::vector<uint8_t> y, u, v;  // planes without padding; chroma at half size
    // Takes full-size picture coordinates, as uat and vat do too; those halve them to reach the
    // chroma sample. At width 320, uat(240, 45) reads u[22 * 160 + 120].
    int yat(int x, int yy) const { return y[size_t(yy) * width + x]; }
    int uat(int x, int yy) const { return u[size_t(yy / 2) * (width / 2) + x / 2]; }
    int vat(int x, int yy) const { return v[size_t(yy / 2) * (width / 2) + x / 2]; }
};

// One decoder has to see a stream from its first keyframe on and in order, since later pictures
// are predicted from ones it has kept. It owns the context, packet and frame and frees them with
// itself; use a new one per encoder.
class Decoder {
public:
    Decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // Frame threading would hold pictures back by some calls and break the one-in, one-out
        // checks.
        ctx_->thread_count = 1;
        EXPECT_EQ(avcodec_open2(ctx_, codec, nullptr), 0);
        pkt_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~Decoder() {
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        avcodec_free_context(&ctx_);
    }
    // Decodes one access unit; a conforming low-delay stream yields exactly one picture.
    std::vector<Decoded> decode(const EncodedFrame& f) {
        std::vector<Decoded> out;
        pkt_->data = const_cast<uint8_t*>(f.data.data());
        pkt_->size = static_cast<int>(f.data.size());
        EXPECT_EQ(avcodec_send_packet(ctx_, pkt_), 0);
        // Ends on the first non-zero result, normally the decoder asking for more input, so a
        // packet that yields no picture gives an empty list for the caller to notice.
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            Decoded d;
            d.width = frame_->width;
            d.height = frame_->height;
            d.key = frame_->key_frame != 0;
            d.pict_type = frame_->pict_type;
            d.range = frame_->color_range;
            d.primaries = frame_->color_primaries;
            d.trc = frame_->color_trc;
            d.space = frame_->colorspace;
            EXPECT_EQ(frame_->format, AV_PIX_FMT_YUV420P);
            // Copies row by row because linesize may be wider than the visible row, and yat, uat
            // and vat count on rows of exactly w bytes.
            auto plane = [&](int i, int w, int h) {
                std::vector<uint8_t> p(size_t(w) * h);
                for (int r = 0; r < h; ++r)
                    std::memcpy(&p[size_t(r) * w], frame_->data[i] + r * frame_->linesize[i], size_t(w));
                return p;
            };
            d.y = plane(0, d.width, d.height);
            d.u = plane(1, d.width / 2, d.height / 2);
            d.v = plane(2, d.width / 2, d.height / 2);
            out.push_back(std::move(d));
            av_frame_unref(frame_);
        }
        return out;
    }
    // Gives the tests stream-wide values such as the profile, which libavcodec fills in from the
    // SPS once it has decoded something.
    const AVCodecContext* context() const { return ctx_; }

private:
    AVCodecContext* ctx_ = nullptr;
    AVPacket* pkt_ = nullptr;
    AVFrame* frame_ = nullptr;
};

// Four flat quadrants: red, green, blue, white.
Picture quadrants(uint32_t w, uint32_t h) {
    Picture p = testpic::blank(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Integer halves: at width 641 the left side gets 320 columns and the right side 321.
            const bool right = x >= w / 2, bottom = y >= h / 2;
            if (!right && !bottom)
                p.set(x, y, 255, 0, 0);
            else if (right && !bottom)
                p.set(x, y, 0, 255, 0);
            else if (!right)
                p.set(x, y, 0, 0, 255);
            else
                p.set(x, y, 255, 255, 255);
        }
    return p;
}

// Sets or, for a null value, unsets an environment variable and puts the former state back at the
// end of the scope, even when an ASSERT leaves the test early. It keeps the name as a pointer, so
// the string must outlive the object; the callers pass literals.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied before setenv runs, which may make getenv's pointer invalid. A missing old_ means
        // the variable was unset, which differs from set to an empty string.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Clears the list of hardware candidates so the outcome does not depend on the machine's graphics
// hardware; the fields not set here keep their defaults.
H264EncoderConfig software_config(uint32_t w, uint32_t h, uint32_t fps, uint32_t kbps) {
    H264EncoderConfig cfg;
    cfg.width = w;
    cfg.height = h;
    cfg.fps = fps;
    cfg.bitrate_kbps = kbps;
    cfg.hardware_encoders.clear();
    return cfg;
}

// Keeps stream order, which lets a test ask for the SPS first and the PPS second.
std::vector<int> nal_types(const EncodedFrame& f) {
    std::vector<int> types;
    for (const auto& u : annexb::split_nal_units(f.data)) types.push_back(annexb::nal_type(u));
    return types;
}

TEST(ForceSoftwareEncoder, AcceptsOneAndTrueInAnyCase) {
    struct Case {
        const char* value;
        bool forced;
    };
    // The whole text has to match: a space on either side, or a second digit as in 11, makes it
    // false. nullptr stands for an unset variable.
    const Case cases[] = {{"1", true},      {"true", true},   {"TRUE", true},   {"TrUe", true},
                          {" true", false}, {"true ", false}, {"yes", false},   {"0", false},
                          {"", false},      {"11", false},    {"false", false}, {nullptr, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(force_software_encoder_requested(c.value), c.forced) << (c.value ? c.value : "(unset)");
    }
}

TEST(H264EncoderCreate, ForcedSoftwareSkipsTheHardwareAttempt) {
    for (const char* value : {"TRUE", "1"}) {
        ScopedEnv env("ORVELSTREAM_FORCE_SW_ENCODER", value);
        log::Capture logs;
        auto enc = H264Encoder::create(320, 180, 30, 1000);
        ASSERT_TRUE(enc) << enc.error().full_text();
        EXPECT_EQ(enc.value()->codec_name(), "libx264");
        EXPECT_FALSE(enc.value()->is_hardware());
        EXPECT_EQ(logs.count("[OrvelStream/win] H264 encoder: software libx264 "
                             "(ORVELSTREAM_FORCE_SW_ENCODER set \u2014 skipping HW path)"),
                  1u);
        // No mention of this hardware codec shows that the candidate was not even tried.
        EXPECT_FALSE(logs.contains("h264_vaapi"));
    }
}

TEST(H264EncoderCreate, HardwareCandidatesThatFailFallBackToSoftwareWithTheirReasons) {
    ScopedEnv env("ORVELSTREAM_FORCE_SW_ENCODER", " true");  // not a request to skip
    log::Capture logs;
    H264EncoderConfig cfg = software_config(320, 180, 30, 1000);
    // The first name is one libavcodec does not have, so the fallback message has to open with a
    // reason that is the same on each machine.
    cfg.hardware_encoders = {"h264_no_such_encoder", "h264_vaapi", "h264_nvenc", "h264_qsv"};
    auto enc = H264Encoder::create(cfg);
    ASSERT_TRUE(enc) << enc.error().full_text();
    // On a machine with a working hardware encoder the fallback cannot be seen, so only the log
    // line for that choice is checked.
    if (enc.value()->is_hardware()) {
        EXPECT_TRUE(logs.contains("[OrvelStream/win] H264 encoder: hardware " + enc.value()->codec_name()));
        return;
    }
    EXPECT_EQ(enc.value()->codec_name(), "libx264");
    bool found = false;
    for (const auto& r : logs.records()) {
        // rfind with position 0 is a starts-with test. It fixes the order of the reasons, which
        // follows the candidate list, but not the text of the hardware failures, which can differ
        // between machines.
        if (r.message.rfind("[OrvelStream/win] H264 encoder: software libx264 (no hardware H264 encoder works: "
                            "h264_no_such_encoder: not in this libavcodec; h264_vaapi: ",
                            0) == 0) {
            found = true;
            EXPECT_EQ(r.level, log::Level::Info);
            EXPECT_EQ(r.target, "orvelstream_lib::capture::win::encoder");
            EXPECT_NE(r.message.find("; h264_nvenc: "), std::string::npos);
            EXPECT_NE(r.message.find("; h264_qsv: "), std::string::npos);
        }
    }
    EXPECT_TRUE(found);
    // A failing probe leaves nothing on the info level but that one line.
    size_t info_lines = 0;
    // Counts warnings and errors as well as info, so a probe that let a louder message through
    // would raise the sum above 2.
    for (const auto& r : logs.records()) info_lines += r.level >= log::Level::Info ? 1 : 0;
    EXPECT_EQ(info_lines, 2u);  // the choice, and the SPS/PPS size
}

TEST(H264EncoderCreate, FirstCandidateThatEncodesATestPictureIsTaken) {
    // No hardware encoder works here, so a software one stands in as a candidate: it must pass
    // the same open-and-encode probe, and the stream it then produces must decode.
    ScopedEnv env("ORVELSTREAM_FORCE_SW_ENCODER", nullptr);
    log::Capture logs;
    H264EncoderConfig cfg = software_config(320, 180, 30, 1000);
    cfg.hardware_encoders = {"h264_no_such_encoder", "libx264", "h264_vaapi"};
    auto created = H264Encoder::create(cfg);
    ASSERT_TRUE(created) << created.error().full_text();
    auto& enc = *created.value();
    // is_hardware tells which list the encoder came from, not what it runs on: libx264 was given
    // as a hardware candidate.
    EXPECT_TRUE(enc.is_hardware());
    EXPECT_EQ(enc.codec_name(), "libx264");
    EXPECT_EQ(logs.count("[OrvelStream/win] H264 encoder: hardware libx264"), 1u);
    EXPECT_FALSE(logs.contains("software"));

    Decoder dec;
    const Picture pic = quadrants(320, 180);
    for (uint32_t i = 0; i < 3; ++i) {
        auto r = enc.encode(pic.frame(), 1'000'000 + i * 33'333'333ULL, false);
        ASSERT_TRUE(r) << r.error().full_text();
        ASSERT_EQ(r.value().size(), 1u);
        // The test picture of the probe must not use up the stream's opening keyframe.
        EXPECT_EQ(r.value()[0].keyframe, i == 0);
        const auto pics = dec.decode(r.value()[0]);
        ASSERT_EQ(pics.size(), 1u);
        EXPECT_NEAR(pics[0].yat(80, 45), 63, 3);
    }
}

TEST(H264EncoderCreate, FailsWhenNoEncoderOpens) {
    H264EncoderConfig cfg = software_config(320, 180, 30, 1000);
    // With the hardware list empty and this name unknown, create has nothing left to try and
    // returns an error.
    cfg.software_encoder = "no_such_h264_encoder";
    auto enc = H264Encoder::create(cfg);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().full_text(), "no libavcodec H264 encoder available");
}

TEST(H264EncoderCreate, BitrateHasAFloorOf100Kbits) {
    struct Case {
        uint32_t kbps, bps;
    };
    // The result is the larger of the request and 100, times 1000: 50 gives 100,000 and 101 gives
    // 101,000.
    for (const auto& c :
         {Case{0, 100'000}, Case{50, 100'000}, Case{100, 100'000}, Case{101, 101'000}, Case{8000, 8'000'000}}) {
        auto enc = H264Encoder::create(software_config(320, 180, 30, c.kbps));
        ASSERT_TRUE(enc);
        EXPECT_EQ(enc.value()->bitrate_bps(), c.bps) << c.kbps;
    }
}

TEST(H264Encoder, HoldsTheRequestedBitrateOnDemandingContent) {
    struct Case {
        uint32_t requested_kbps;
        double expected_kbps;  // after the floor
    };
    const Case cases[] = {{50, 100}, {400, 400}, {1500, 1500}};
    constexpr uint32_t kFps = 30, kFrames = 120;
    std::mt19937 rng(11);
    std::vector<Picture> noise;
    for (int i = 0; i < 8; ++i) noise.push_back(testpic::random_picture(320, 180, 320 * 4, rng));
    for (const auto& c : cases) {
        auto created = H264Encoder::create(software_config(320, 180, kFps, c.requested_kbps));
        ASSERT_TRUE(created);
        size_t bytes = 0;
        for (uint32_t i = 0; i < kFrames; ++i) {
            auto r =
                created.value()->encode(noise[i % noise.size()].frame(), 1000 + i * (1'000'000'000ULL / kFps), false);
            ASSERT_TRUE(r);
            for (const auto& f : r.value()) bytes += f.data.size();
        }
        // 120 pictures at 30 fps last 4 seconds: 200,000 bytes are 1,600,000 bits, or 400 kbit/s.
        // For that case the bounds are 240 and 520.
        const double kbps = double(bytes) * 8 / (double(kFrames) / kFps) / 1000;
        // Random noise would take far more: the rate control holds it near the target.
        EXPECT_GT(kbps, c.expected_kbps * 0.6) << c.requested_kbps;
        EXPECT_LT(kbps, c.expected_kbps * 1.3) << c.requested_kbps;
    }
}

TEST(H264Encoder, ARateChangeTakesHoldInPlaceWithoutAKeyframe) {
    struct Case {
        const char* name;
        uint32_t start_kbps;
        uint32_t new_kbps;
        uint32_t new_fps;  // the pictures come this often after the change
    };
    const Case cases[] = {
        {"down", 1500, 400, 30},
        {"up", 400, 1500, 30},
        {"down, at half the frame rate", 1500, 600, 15},
    };
    constexpr uint32_t kFps = 30;
    std::mt19937 rng(5);
    std::vector<Picture> noise;
    for (int i = 0; i < 8; ++i) noise.push_back(testpic::random_picture(320, 180, 320 * 4, rng));
    for (const auto& c : cases) {
        // Two encoders see the same pictures; only one is told the new rate after two seconds.
        auto changed = H264Encoder::create(software_config(320, 180, kFps, c.start_kbps));
        // The control shows where keyframes fall without a rate change, so no position has to be
        // written into the test.
        auto control = H264Encoder::create(software_config(320, 180, kFps, c.start_kbps));
        ASSERT_TRUE(changed && control);
        ASSERT_TRUE(changed.value()->adapts_rate());
        std::vector<int> keyframes_changed, keyframes_control;
        size_t bytes_after = 0;
        uint64_t t = 1000;
        int picture = 0;
        constexpr int kBefore = 60, kAfterSeconds = 4;
        // Four seconds whatever the rate: 120 pictures at 30 fps, 60 at 15 fps.
        const int after = static_cast<int>(kAfterSeconds * c.new_fps);
        for (int i = 0; i < kBefore + after; ++i) {
            if (i == kBefore) {
                ASSERT_TRUE(changed.value()->set_rate(c.new_kbps, c.new_fps)) << c.name;
            }
            const uint32_t fps = i < kBefore ? kFps : c.new_fps;
            // Added up step by step, since the interval changes at kBefore; i times the interval
            // would jump to a wrong time there.
            t += 1'000'000'000ULL / fps;
            const BgraFrame frame = noise[static_cast<size_t>(picture++) % noise.size()].frame();
            // Both encoders must get the same picture and time, or a difference in keyframes would
            // say nothing about set_rate.
            auto a = changed.value()->encode(frame, t, false);
            auto b = control.value()->encode(frame, t, false);
            ASSERT_TRUE(a && b) << c.name;
            for (const auto& f : a.value()) {
                if (f.keyframe) keyframes_changed.push_back(i);
                // The first second after the change lets the rate control's buffer settle.
                if (i >= kBefore + static_cast<int>(c.new_fps)) bytes_after += f.data.size();
            }
            for (const auto& f : b.value()) {
                if (f.keyframe) keyframes_control.push_back(i);
            }
        }
        EXPECT_EQ(keyframes_changed, keyframes_control) << c.name << ": the change brought no keyframe of its own";
        EXPECT_EQ(changed.value()->bitrate_bps(), c.new_kbps * 1000) << c.name;
        // Leaves out the settling second, so 3 are measured. In the 15 fps case that is pictures
        // 75 to 119, and 225,000 bytes would be 600 kbit/s.
        const double kbps = double(bytes_after) * 8 / (kAfterSeconds - 1) / 1000;
        EXPECT_GT(kbps, c.new_kbps * 0.6) << c.name;
        EXPECT_LT(kbps, c.new_kbps * 1.3) << c.name;
    }
}

TEST(H264EncoderCreate, RejectsSizesItCannotEncode) {
    for (auto [w, h] : {std::pair{0u, 100u}, std::pair{100u, 0u}, std::pair{20000u, 100u}}) {
        EXPECT_FALSE(H264Encoder::create(software_config(w, h, 30, 1000))) << w << "x" << h;
    }
    EXPECT_FALSE(H264Encoder::create(software_config(320, 180, 0, 1000)));
}

// The SPS says the level that the offer names for the same picture, rate and bitrate, whatever
// level libx264 would have picked by itself.
TEST(H264Encoder, TheSpsNamesTheLevelOfTheLevelTable) {
    struct Case {
        uint32_t width, height, fps, kbps;
    };
    const Case cases[] = {{320, 180, 60, 2500},   {960, 540, 60, 2500},    {1366, 768, 60, 8000},
                          {1920, 1080, 60, 8000}, {2304, 1296, 60, 12000}, {3840, 2160, 60, 20000}};
    for (const auto& c : cases) {
        const std::string name = fmt::format("{}x{}@{} {} kbit/s", c.width, c.height, c.fps, c.kbps);
        auto created = H264Encoder::create(software_config(c.width, c.height, c.fps, c.kbps));
        ASSERT_TRUE(created) << name << ": " << created.error().full_text();
        auto& enc = *created.value();
        const Picture pic = quadrants(c.width, c.height);
        auto out = enc.encode(pic.frame(), 0, true);
        ASSERT_TRUE(out && !out.value().empty()) << name;
        int sps_seen = 0;
        for (const auto& unit : annexb::split_nal_units(out.value().front().data)) {
            // The other units are passed over; sps_seen then makes sure that the checks below ran
            // exactly once.
            if (annexb::nal_type(unit) != annexb::kNalSps) continue;
            ++sps_seen;
            ASSERT_GE(unit.size(), 4u) << name;
            // NAL header, profile_idc, constraint flags, level_idc.
            EXPECT_EQ(unit[1], 66) << name << ": Baseline";
            // The expected level comes from h264_level_idc with the same four numbers as the
            // encoder's configuration, so a change to the level on only one side fails here.
            EXPECT_EQ(unit[3], h264_level_idc(c.width, c.height, c.fps, c.kbps)) << name;
        }
        EXPECT_EQ(sps_seen, 1) << name;
    }
}

TEST(H264Encoder, StreamDecodesWithGopKeyframesParameterSetsAndColours) {
    constexpr uint32_t kFps = 30;
    log::Capture logs;
    auto created = H264Encoder::create(software_config(320, 180, kFps, 2000));
    ASSERT_TRUE(created) << created.error().full_text();
    auto& enc = *created.value();
    ASSERT_FALSE(enc.sequence_header().empty());
    EXPECT_EQ(
        logs.count(fmt::format("[OrvelStream/win] H264 SPS/PPS extracted ({} bytes)", enc.sequence_header().size())),
        1u);

    Decoder dec;
    const Picture pic = quadrants(320, 180);
    int decoded = 0;
    // 65 pictures reach past two full keyframe intervals: keyframes are expected at 0, 31 and 62.
    for (uint32_t i = 0; i < 2 * kFps + 5; ++i) {
        const uint64_t ts = 5'000'000'000ULL + i * 33'333'333ULL;
        auto r = enc.encode(pic.frame(), ts, false);
        ASSERT_TRUE(r) << r.error().full_text();
        ASSERT_EQ(r.value().size(), 1u) << "frame " << i;  // zero latency: one in, one out
        const EncodedFrame& f = r.value()[0];
        // Integer division drops what is below 100 ns: 5,033,333,333 becomes 5,033,333,300.
        EXPECT_EQ(f.timestamp_ns, ts / 100 * 100);
        // The encoder's own keyframes come one frame after a second's worth, and no extra ones on a
        // static screen.
        EXPECT_EQ(f.keyframe, i % (kFps + 1) == 0) << "frame " << i;

        ASSERT_GE(f.data.size(), 5u);
        // The OR is 0 only if all three bytes are, so with the next check the data must open with
        // a 4-byte start code.
        EXPECT_EQ(f.data[0] | f.data[1] | f.data[2], 0);
        EXPECT_EQ(f.data[3], 1);
        const auto types = nal_types(f);
        for (int t : types) {
            EXPECT_NE(t, annexb::kNalAud);
            EXPECT_NE(t, annexb::kNalFiller);
        }
        if (f.keyframe) {
            ASSERT_GE(types.size(), 3u);
            EXPECT_EQ(types[0], 7) << "SPS first";
            EXPECT_EQ(types[1], 8) << "then PPS";
            EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end()) << "an IDR slice";
        } else {
            // Pictures between keyframes must carry neither an SPS (7) nor an IDR slice (5); the
            // decoder goes on with the parameter sets it already has.
            EXPECT_EQ(std::find(types.begin(), types.end(), 7), types.end());
            EXPECT_EQ(std::find(types.begin(), types.end(), 5), types.end());
        }

        for (const Decoded& d : dec.decode(f)) {
            ++decoded;
            EXPECT_EQ(d.width, 320);
            EXPECT_EQ(d.height, 180);
            EXPECT_EQ(d.key, f.keyframe);
            EXPECT_NE(d.pict_type, AV_PICTURE_TYPE_B);
            EXPECT_EQ(d.range, AVCOL_RANGE_MPEG);
            EXPECT_EQ(d.primaries, AVCOL_PRI_BT709);
            EXPECT_EQ(d.trc, AVCOL_TRC_BT709);
            EXPECT_EQ(d.space, AVCOL_SPC_BT709);
            // Each spot is the centre of a quadrant, well away from the edges where compression
            // and halved chroma mix colours. Red has a luma of 16 + 219 * 0.2126 = 62.6, so 63;
            // blue has 16 + 219 * 0.0722 = 31.8, so 32.
            struct Spot {
                int x, y, Y, U, V;
            };
            // BT.709 limited-range values of the four quadrant colours.
            for (const Spot& s : {Spot{80, 45, 63, 102, 240}, Spot{240, 45, 173, 42, 26}, Spot{80, 135, 32, 240, 118},
                                  Spot{240, 135, 235, 128, 128}}) {
                EXPECT_NEAR(d.yat(s.x, s.y), s.Y, 3) << s.x << "," << s.y;
                EXPECT_NEAR(d.uat(s.x, s.y), s.U, 3) << s.x << "," << s.y;
                EXPECT_NEAR(d.vat(s.x, s.y), s.V, 3) << s.x << "," << s.y;
            }
        }
    }
    // Needed because the checks inside the loop over dec.decode would pass unnoticed if no picture
    // came out.
    EXPECT_EQ(decoded, int(2 * kFps + 5));
    EXPECT_EQ(dec.context()->profile, FF_PROFILE_H264_CONSTRAINED_BASELINE);
    EXPECT_EQ(dec.context()->has_b_frames, 0);
    // Chroma is the mean of each 2x2 block, and the stream says so.
    EXPECT_EQ(dec.context()->chroma_sample_location, AVCHROMA_LOC_CENTER);
}

TEST(H264Encoder, ForcedKeyframesAreIdrPictures) {
    auto created = H264Encoder::create(software_config(320, 180, 60, 1500));
    ASSERT_TRUE(created);
    auto& enc = *created.value();
    Decoder dec;
    // 7 and 8 ask for keyframes in two pictures running, and 23 comes after a gap. At 60 fps the
    // encoder's own next keyframe would fall after these 30 pictures, so it does not mix with the
    // forced ones.
    const std::vector<uint32_t> forced = {7, 8, 23};
    for (uint32_t i = 0; i < 30; ++i) {
        const Picture pic = testpic::screen_picture(320, 180, i);
        const bool force = std::find(forced.begin(), forced.end(), i) != forced.end();
        auto r = enc.encode(pic.frame(), 1'000'000 + i * 16'666'667ULL, force);
        ASSERT_TRUE(r) << r.error().full_text();
        ASSERT_EQ(r.value().size(), 1u);
        const EncodedFrame& f = r.value()[0];
        EXPECT_EQ(f.keyframe, i == 0 || force) << "frame " << i;
        const auto types = nal_types(f);
        // Compares presence with the flag in both directions: a marked picture without an IDR
        // slice fails, and so does an IDR slice in an unmarked one.
        EXPECT_EQ(std::find(types.begin(), types.end(), 5) != types.end(), f.keyframe) << "frame " << i;
        const auto pics = dec.decode(f);
        ASSERT_EQ(pics.size(), 1u);
        EXPECT_EQ(pics[0].key, f.keyframe);
        if (f.keyframe) {
            EXPECT_EQ(pics[0].pict_type, AV_PICTURE_TYPE_I);
        }
    }
}

TEST(H264Encoder, InputOfAnySizeIsScaledToTheFixedOutputSize) {
    log::Capture logs;
    auto created = H264Encoder::create(software_config(640, 360, 30, 2000));
    ASSERT_TRUE(created);
    auto& enc = *created.value();
    Decoder dec;
    struct Step {
        uint32_t w, h;
    };
    // A 4:3 picture is stretched over the 16:9 output, then the input changes size twice.
    const Step steps[] = {{800, 600}, {800, 600}, {1280, 720}, {640, 360}, {640, 360}};
    uint64_t ts = 1;
    // Sizes that repeat must not rebuild the converter: five pictures in three sizes give one
    // rebuild line per size at the end, including the 640x360 input that needs no scaling.
    for (const auto& s : steps) {
        const Picture pic = quadrants(s.w, s.h);
        auto r = enc.encode(pic.frame(), ts += 33'333'333, false);
        ASSERT_TRUE(r) << r.error().full_text();
        for (const auto& f : r.value()) {
            for (const Decoded& d : dec.decode(f)) {
                EXPECT_EQ(d.width, 640);
                EXPECT_EQ(d.height, 360);
                // The centres of the output quadrants. Had 800x600 been fitted with its shape
                // kept, it would be 480 wide with 80-pixel bars, and the corner points below would
                // land in them.
                EXPECT_NEAR(d.yat(160, 90), 63, 4);    // red
                EXPECT_NEAR(d.yat(480, 90), 173, 4);   // green
                EXPECT_NEAR(d.yat(160, 270), 32, 4);   // blue
                EXPECT_NEAR(d.yat(480, 270), 235, 4);  // white
                EXPECT_NEAR(d.yat(2, 2), 63, 6);       // no bar at the edge
                EXPECT_NEAR(d.yat(637, 357), 235, 6);
            }
        }
    }
    EXPECT_EQ(logs.count("[OrvelStream/win] color converter rebuild: 800x600 -> 640x360 (NV12, BT.709 limited)"), 1u);
    EXPECT_EQ(logs.count("[OrvelStream/win] color converter rebuild: 1280x720 -> 640x360 (NV12, BT.709 limited)"), 1u);
    EXPECT_EQ(logs.count("[OrvelStream/win] color converter rebuild: 640x360 -> 640x360 (NV12, BT.709 limited)"), 1u);
}

TEST(H264Encoder, OddOutputSidesAreCodedOnePixelSmaller) {
    auto created = H264Encoder::create(software_config(641, 361, 30, 2000));
    ASSERT_TRUE(created) << created.error().full_text();
    auto& enc = *created.value();
    // Chroma is stored at half size, so the coded sides have to be even: 641x361 becomes 640x360.
    EXPECT_EQ(enc.width(), 640u);
    EXPECT_EQ(enc.height(), 360u);
    Decoder dec;
    const Picture pic = quadrants(641, 361);
    auto r = enc.encode(pic.frame(), 100, true);
    ASSERT_TRUE(r);
    ASSERT_EQ(r.value().size(), 1u);
    const auto pics = dec.decode(r.value()[0]);
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_EQ(pics[0].width, 640);
    EXPECT_EQ(pics[0].height, 360);
}

// The screen is converted on the grab thread and handed over as NV12: the encoder must code it
// exactly as it codes the same picture converted by itself, odd monitor sides included.
TEST(H264Encoder, APictureConvertedAlreadyIsCodedAsTheSameStream) {
    for (const auto& [w, h] : {std::pair{320u, 180u}, std::pair{321u, 181u}}) {
        // One thread each: with slice threads x264's rate control depends on which slice finishes
        // first, so two encoders given the same pictures may code them differently.
        H264EncoderConfig cfg = software_config(w, h, 60, 1500);
        cfg.software_threads = 1;
        auto a = H264Encoder::create(cfg);
        auto b = H264Encoder::create(cfg);
        ASSERT_TRUE(a && b);
        // Uses the encoder's own sides, not w and h: for the 321x181 input the coded picture is
        // 320x180, and encode_nv12 gets a bare pointer that says nothing about the size.
        Nv12Converter converter(a.value()->width(), a.value()->height());
        // Concerns the odd size: the converter must treat the extra row and column as the
        // encoder's own conversion does, or the streams would differ.
        converter.set_trim_odd_edge(true);
        std::vector<uint8_t> nv12(nv12_buffer_size(a.value()->width(), a.value()->height()));
        for (uint32_t i = 0; i < 12; ++i) {
            const Picture pic = testpic::screen_picture(w, h, i);
            const uint64_t ts = 1'000'000 + i * 16'666'667ULL;
            auto direct = a.value()->encode(pic.frame(), ts, i == 5);
            ASSERT_TRUE(converter.convert_into(pic.frame(), nv12.data()).ok());
            auto converted = b.value()->encode_nv12(nv12.data(), ts, i == 5);
            ASSERT_TRUE(direct && converted);
            // Checked first with ASSERT because the loop below indexes both lists by the same k.
            ASSERT_EQ(direct.value().size(), converted.value().size());
            for (size_t k = 0; k < direct.value().size(); ++k) {
                EXPECT_EQ(direct.value()[k].data, converted.value()[k].data) << w << "x" << h << " frame " << i;
                EXPECT_EQ(direct.value()[k].keyframe, converted.value()[k].keyframe);
                EXPECT_EQ(direct.value()[k].timestamp_ns, converted.value()[k].timestamp_ns);
            }
        }
    }
}

TEST(H264Encoder, AFailedFrameLeavesTheEncoderUsable) {
    auto created = H264Encoder::create(software_config(320, 180, 30, 1000));
    ASSERT_TRUE(created);
    auto& enc = *created.value();
    Decoder dec;
    const Picture pic = quadrants(320, 180);
    struct Bad {
        BgraFrame frame;
        const char* text;
    };
    // Each row is rejected for its own reason: no pixel pointer, a stride of 1000 where 320 pixels
    // of 4 bytes need 1280, and a size of zero.
    const Bad bad[] = {{{nullptr, 320, 180, 1280}, "frame has no pixels"},
                       {{pic.data.data(), 320, 180, 1000}, "frame stride 1000 is shorter than a row of 320 pixels"},
                       {{pic.data.data(), 0, 0, 0}, "frame size 0x0 is empty"}};
    uint64_t ts = 0;
    for (const auto& b : bad) {
        auto good = enc.encode(pic.frame(), ts += 33'333'333, false);
        ASSERT_TRUE(good);
        // The rejected frame takes up a timestamp as well, so the next good one follows after a
        // gap.
        auto r = enc.encode(b.frame, ts += 33'333'333, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full_text(), b.text);
        auto after = enc.encode(pic.frame(), ts += 33'333'333, false);
        ASSERT_TRUE(after) << after.error().full_text();
        ASSERT_EQ(after.value().size(), 1u);
        // The decoder is given the frames before and after the rejected one as a continuous
        // stream, so both have to decode without it.
        for (const auto& f : good.value()) EXPECT_EQ(dec.decode(f).size(), 1u);
        EXPECT_EQ(dec.decode(after.value()[0]).size(), 1u);
    }
}

TEST(H264Encoder, TimestampsComeBackInHundredNanosecondSteps) {
    auto created = H264Encoder::create(software_config(320, 180, 60, 1000));
    ASSERT_TRUE(created);
    auto& enc = *created.value();
    const Picture pic = quadrants(320, 180);
    struct Case {
        uint64_t in, out;
    };
    // Increasing stamps come back rounded down to 100 ns; the first (below 100 ns) has no time.
    const Case cases[] = {{99, 0},
                          {1'000'000'123, 1'000'000'100},
                          {1'016'666'789, 1'016'666'700},
                          {0xFFFF'FFFF'0000'0000ULL, 0xFFFF'FFFF'0000'0000ULL / 100 * 100}};
    // One encoder takes all four stamps in turn, so they must rise. 1,016,666,789 / 100 * 100 is
    // 1,016,666,700; the last stamp is too large for a signed 64-bit nanosecond count, yet fits
    // once divided by 100.
    for (const auto& c : cases) {
        auto r = enc.encode(pic.frame(), c.in, false);
        ASSERT_TRUE(r);
        ASSERT_EQ(r.value().size(), 1u);
        EXPECT_EQ(r.value()[0].timestamp_ns, c.out) << c.in;
    }
}

}  // namespace
}  // namespace orvel
