// Repeats of the last picture woven into the real encoder's stream, decoded by libavcodec (the
// decoder Chromium uses): every unit decodes to exactly one picture without a decoder complaint,
// a repeat shows the picture before it bit for bit, and every picture of the encoder shows exactly
// what it shows in the encoder's stream alone, so nothing drifts after repeats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/annexb.h"
#include "encoder/h264_encoder.h"
#include "encoder/picture_repeater.h"
#include "support/h264_decoder.h"
#include "test_pictures.h"

namespace orvel {
namespace {

using testing::DecodedPicture;
using testing::H264Decoder;

bool same_picture(const DecodedPicture& a, const DecodedPicture& b) {
    return a.width == b.width && a.height == b.height && a.y == b.y && a.u == b.u && a.v == b.v;
}

std::unique_ptr<H264Encoder> software_encoder(uint32_t w, uint32_t h) {
    H264EncoderConfig cfg;
    cfg.width = w;
    cfg.height = h;
    cfg.fps = 60;
    cfg.bitrate_kbps = 2000;
    cfg.hardware_encoders.clear();
    auto created = H264Encoder::create(cfg);
    EXPECT_TRUE(created.ok()) << created.error().full_text();
    return created.ok() ? std::move(created.value()) : nullptr;
}

struct Script {
    const char* name;
    // K: a forced keyframe of the next scene frame, E: the next scene frame (the screen moved),
    // S: the same scene frame encoded again, R: a repeat instead of an encode.
    std::string steps;
};

class PictureRepeaterScripts : public ::testing::TestWithParam<Script> {};

TEST_P(PictureRepeaterScripts, RepeatsShowTheLastPictureAndTheEncodersPicturesDecodeUnchanged) {
    constexpr uint32_t kW = 320, kH = 192;
    auto encoder = software_encoder(kW, kH);
    ASSERT_TRUE(encoder);
    PictureRepeater repeater;
    H264Decoder alone;  // the encoder's units only, as the encoder wrote them
    H264Decoder woven;  // the same units after pass(), with the repeats between them
    ASSERT_TRUE(alone.ok() && woven.ok());

    uint32_t scene_frame = 0;
    DecodedPicture shown;
    size_t step = 0;
    for (char c : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(step++) + " '" + c + "'");
        if (c == 'R') {
            ASSERT_TRUE(repeater.can_repeat());
            std::vector<uint8_t> unit;
            repeater.write_repeat(unit);
            EXPECT_LT(unit.size(), 32u);
            auto pictures = woven.decode(unit);
            ASSERT_EQ(pictures.size(), 1u);
            EXPECT_FALSE(pictures[0].key);
            EXPECT_TRUE(same_picture(pictures[0], shown)) << "the repeat differs from the picture before it";
            shown = std::move(pictures[0]);
            continue;
        }
        if (c != 'S') ++scene_frame;
        const auto picture = testpic::screen_picture(kW, kH, scene_frame);
        auto encoded = encoder->encode(picture.frame(), scene_frame * 16'666'667ull, c == 'K');
        ASSERT_TRUE(encoded.ok()) << encoded.error().full_text();
        ASSERT_EQ(encoded.value().size(), 1u);
        std::vector<uint8_t> unit = encoded.value()[0].data;
        auto truth = alone.decode(unit);
        ASSERT_EQ(truth.size(), 1u);
        repeater.pass(unit);
        auto pictures = woven.decode(unit);
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_TRUE(same_picture(pictures[0], truth[0])) << "the encoder's picture changed after repeats";
        shown = std::move(pictures[0]);
    }
    EXPECT_EQ(alone.errors(), 0);
    EXPECT_EQ(woven.errors(), 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, PictureRepeaterScripts,
                         ::testing::Values(Script{"RightAfterTheKeyframe", "KRRRR"},
                                           Script{"BetweenMovingPictures", "KEEESRRREEEERE"},
                                           // Far more repeats than frame numbers: the numbers wrap round in the repeats
                                           // and in the encoder's pictures after them.
                                           Script{"PastTheFrameNumberWrap",
                                                  "KEE" + std::string(300, 'R') + "EEE" + std::string(40, 'R') + "E"},
                                           Script{"AKeyframeStartsTheCountAgain", "KEERRRKEERRE"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PictureRepeater, NothingToRepeatBeforeAKeyframeWithParameterSets) {
    PictureRepeater repeater;
    EXPECT_FALSE(repeater.can_repeat());
    auto encoder = software_encoder(320, 192);
    ASSERT_TRUE(encoder);
    const auto picture = testpic::screen_picture(320, 192, 1);
    auto encoded = encoder->encode(picture.frame(), 0, true);
    ASSERT_TRUE(encoded.ok());
    std::vector<uint8_t> keyframe = encoded.value()[0].data;

    // A keyframe without its SPS and PPS cannot be understood: still nothing to repeat.
    std::vector<uint8_t> slices_only;
    for (auto unit : annexb::split_nal_units(keyframe)) {
        if (annexb::nal_type(unit) != annexb::kNalSps && annexb::nal_type(unit) != 8) {
            slices_only.insert(slices_only.end(), {0, 0, 0, 1});
            slices_only.insert(slices_only.end(), unit.begin(), unit.end());
        }
    }
    repeater.pass(slices_only);
    EXPECT_FALSE(repeater.can_repeat());

    repeater.pass(keyframe);
    EXPECT_TRUE(repeater.can_repeat());
}

}  // namespace
}  // namespace orvel
