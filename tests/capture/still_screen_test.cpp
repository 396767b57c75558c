// StillScreen in front of the real encoder, its units decoded by libavcodec (the decoder Chromium
// uses). Alongside, every unit the encoder itself wrote is decoded on its own: that stream is what
// the encoder predicts from, so each encoder picture must decode in the sent stream exactly as it
// does there; a keyframe sent again that left the viewer elsewhere would show as a difference.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "capture/still_screen.h"
#include "encoder/annexb.h"
#include "encoder/h264_encoder.h"
#include "encoder/video/test_pictures.h"
#include "support/h264_decoder.h"

namespace orvel {
namespace {

using testing::DecodedPicture;
using testing::H264Decoder;

constexpr uint32_t kW = 320, kH = 192;
constexpr uint32_t kKbps = 2000;

// Reads the few Exp-Golomb and fixed fields at the start of an SPS or a slice header.
class HeaderBits {
public:
    explicit HeaderBits(std::span<const uint8_t> nal) {
        for (size_t i = 1; i < nal.size(); ++i) {  // without the NAL header and emulation prevention
            if (i >= 3 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
            rbsp_.push_back(nal[i]);
        }
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos_) {
            const size_t byte = pos_ / 8;
            v = (v << 1) | (byte < rbsp_.size() ? (rbsp_[byte] >> (7 - pos_ % 8)) & 1 : 0);
        }
        return v;
    }
    uint32_t ue() {
        int zeros = 0;
        while (bits(1) == 0 && zeros < 32) ++zeros;
        return (1u << zeros) - 1 + bits(zeros);
    }

private:
    std::vector<uint8_t> rbsp_;
    size_t pos_ = 0;
};

// Follows the frame numbers of a Baseline stream of reference pictures: each IDR starts at 0,
// each picture after it takes the next number. A gap is no decoding error (decoders conceal it),
// which is why it is checked here.
class FrameNumbers {
public:
    // False when the unit's frame number is not the one due.
    bool follow(const std::vector<uint8_t>& unit) {
        for (auto nal : annexb::split_nal_units(unit)) {
            const int type = annexb::nal_type(nal);
            if (type == annexb::kNalSps) {
                HeaderBits b(nal);
                const uint32_t profile = b.bits(8);
                b.bits(16);                                        // constraint flags, level
                b.ue();                                            // seq_parameter_set_id
                if (profile != 66 && profile != 77) return false;  // this reader knows Baseline and Main
                log2_max_ = b.ue() + 4;
            } else if (type == 1 || type == 5) {
                HeaderBits b(nal);
                b.ue();  // first_mb_in_slice
                b.ue();  // slice_type
                b.ue();  // pic_parameter_set_id
                const uint32_t frame_num = b.bits(static_cast<int>(log2_max_));
                const uint32_t due = type == 5 ? 0 : next_;
                next_ = (frame_num + 1) % (1u << log2_max_);
                return log2_max_ != 0 && frame_num == due;
            }
        }
        return false;
    }

private:
    uint32_t log2_max_ = 0;
    uint32_t next_ = 0;
};

bool same_picture(const DecodedPicture& a, const DecodedPicture& b) {
    return a.width == b.width && a.height == b.height && a.y == b.y && a.u == b.u && a.v == b.v;
}

std::unique_ptr<H264Encoder> software_encoder() {
    H264EncoderConfig cfg;
    cfg.width = kW;
    cfg.height = kH;
    cfg.fps = 60;
    cfg.bitrate_kbps = kKbps;
    cfg.hardware_encoders.clear();
    auto created = H264Encoder::create(cfg);
    EXPECT_TRUE(created.ok()) << created.error().full_text();
    return created.ok() ? std::move(created.value()) : nullptr;
}

// Drives one StillScreen tick by tick, as the pacing loop does, and checks every unit.
class Ticker {
public:
    Ticker() : encoder_(software_encoder()), still_(*encoder_) {}
    bool ok() const { return encoder_ && sent_.ok() && alone_.ok(); }

    // One tick of the current picture; a keyframe is due when `keyframe`.
    void tick(bool keyframe) {
        ++ticks_;
        const uint64_t ts = ticks_ * 16'666'667ull;
        bool encoder_ran = false;
        DecodedPicture truth;
        auto units = still_.encode(picture_, ts, keyframe, [&](bool key) {
            encoder_ran = true;
            auto encoded = encoder_->encode(testpic::screen_picture(kW, kH, picture_).frame(), ts, key);
            if (encoded.ok() && encoded.value().size() == 1) {
                auto pictures = alone_.decode(encoded.value()[0].data);
                if (pictures.size() == 1) truth = std::move(pictures[0]);
            }
            return encoded;
        });
        ASSERT_TRUE(units.ok()) << units.error().full_text();
        ASSERT_EQ(units.value().size(), 1u);
        const EncodedFrame& unit = units.value()[0];
        if (keyframe) {
            EXPECT_TRUE(unit.keyframe) << "a keyframe was due";
        }
        keyframes_ += unit.keyframe ? 1 : 0;
        // Two IDR pictures in a row must tell themselves apart (idr_pic_id): never the same bytes.
        EXPECT_FALSE(unit.keyframe && last_keyframe_ == unit.data) << "the same keyframe twice in a row";
        last_keyframe_ = unit.keyframe ? unit.data : std::vector<uint8_t>{};
        EXPECT_TRUE(frame_numbers_.follow(unit.data)) << "a gap in the frame numbers";
        auto pictures = sent_.decode(unit.data);
        ASSERT_EQ(pictures.size(), 1u) << "every unit shows one picture";
        EXPECT_EQ(pictures[0].key, unit.keyframe);
        if (encoder_ran) {
            EXPECT_TRUE(same_picture(pictures[0], truth)) << "the viewer's picture is not the encoder's";
        }
        shown_ = std::move(pictures[0]);
    }
    // Ticks of the picture as it is, with a keyframe due at the first one when `keyframe`.
    void ticks(int n, bool keyframe = false) {
        for (int i = 0; i < n; ++i) tick(keyframe && i == 0);
    }
    // The screen changes: a new picture for the next tick.
    void change() { ++picture_; }

    H264Encoder& encoder() { return *encoder_; }
    const StillScreen& still() const { return still_; }
    const DecodedPicture& shown() const { return shown_; }
    int keyframes() const { return keyframes_; }
    int decode_errors() const { return sent_.errors() + alone_.errors(); }

private:
    std::unique_ptr<H264Encoder> encoder_;
    StillScreen still_;
    H264Decoder sent_;
    H264Decoder alone_;
    FrameNumbers frame_numbers_;
    uint32_t picture_ = 1;
    uint64_t ticks_ = 0;
    int keyframes_ = 0;
    std::vector<uint8_t> last_keyframe_;  // the last unit when it was a keyframe
    DecodedPicture shown_;
};

// Settles picture 1: its keyframe and the refinements kept, a second of repeats, then that
// keyframe sent again and a second more.
void settle(Ticker& t) {
    t.ticks(60, true);
    t.ticks(60, true);
}

TEST(StillScreen, AStillPicturesKeyframesAreSentAgainWithoutTheEncoder) {
    Ticker t;
    ASSERT_TRUE(t.ok());
    settle(t);
    const DecodedPicture settled = t.shown();
    const uint64_t encodes = t.still().encodes();
    for (int second = 0; second < 3; ++second) {
        t.ticks(60, true);
        EXPECT_TRUE(same_picture(t.shown(), settled)) << "second " << second;
    }
    EXPECT_EQ(t.still().encodes(), encodes) << "the encoder ran for an unchanged picture";
    EXPECT_GE(t.still().replays(), 6u);  // each keyframe and at least one refinement after it
    EXPECT_EQ(t.keyframes(), 5);
    EXPECT_EQ(t.decode_errors(), 0);
}

struct Case {
    const char* name;
    // What happens after a picture has settled and its keyframe is due again: the ticks that pass
    // first (the kept units are sent again meanwhile), then the event.
    int ticks_before;
    enum Event { Change, Keyframe, LowerRate } event;
};

class StillScreenEvents : public ::testing::TestWithParam<Case> {};

// Whatever comes while or after kept units are sent again, the viewer's pictures stay those of the
// encoder (checked at every tick) and the encoder runs again where it has to.
TEST_P(StillScreenEvents, TheViewerStaysWithTheEncoder) {
    const Case& c = GetParam();
    Ticker t;
    ASSERT_TRUE(t.ok());
    settle(t);
    t.ticks(1, true);  // a keyframe sent again
    t.ticks(c.ticks_before);
    const uint64_t encodes = t.still().encodes();
    switch (c.event) {
        case Case::Change:
            t.change();
            t.ticks(1);
            EXPECT_EQ(t.still().encodes(), encodes + 1) << "the change was not encoded at its tick";
            break;
        case Case::Keyframe: t.ticks(1, true); break;
        case Case::LowerRate:
            ASSERT_TRUE(t.encoder().set_rate(kKbps / 2, 60));
            t.ticks(1, true);
            EXPECT_EQ(t.still().encodes(), encodes + 1) << "a keyframe coded for twice the rate was sent again";
            break;
    }
    // Then still again, then a change.
    t.ticks(120, true);
    t.change();
    t.ticks(10);
    EXPECT_EQ(t.decode_errors(), 0);
}

INSTANTIATE_TEST_SUITE_P(AfterASettledPicture, StillScreenEvents,
                         ::testing::Values(Case{"AChangeRightAfterTheKeyframeSentAgain", 0, Case::Change},
                                           Case{"AChangeOnceTheKeptUnitsHaveGone", 30, Case::Change},
                                           Case{"AKeyframeRightAfterTheKeyframeSentAgain", 0, Case::Keyframe},
                                           Case{"AKeyframeLater", 30, Case::Keyframe},
                                           Case{"ALowerRate", 30, Case::LowerRate}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace orvel
