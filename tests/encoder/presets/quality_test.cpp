#include "encoder/quality.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace orvel {
namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

TEST(QualityPresets, TableRowsInVariantOrder) {
    struct Row {
        Quality quality;
        std::string_view name;
        uint32_t width, height, kbps;
    };
    const Row rows[] = {
        {Quality::p540, "p540", 960, 540, 2500},
        {Quality::p1080, "p1080", 1920, 1080, 8000},
        {Quality::p1296, "p1296", 2304, 1296, 12000},
        {Quality::p2160, "p2160", 3840, 2160, 20000},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(std::string(r.name));
        EXPECT_EQ(quality_index(r.quality), i);
        EXPECT_EQ(kAllQualities[i], r.quality);
        EXPECT_EQ(quality_name(r.quality), r.name);
        EXPECT_EQ(preset_target_size(r.quality), (PresetSize{r.width, r.height}));
        EXPECT_EQ(preset_bitrate_kbps(r.quality), r.kbps);
        auto parsed = parse_quality(r.name);
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed.value(), r.quality);
    }
}

TEST(QualityPresets, ValuesSharedByEveryPreset) {
    EXPECT_EQ(kFps, 60u);
    EXPECT_EQ(kGopLength, 60u);
    EXPECT_EQ(kMinVideoBitrateKbps, 100u);
    EXPECT_EQ(kOpusBitrate, 256000);
}

TEST(QualityPresets, OnlyExactLowerCaseNamesDecode) {
    const std::string expected_tail = "`, expected one of `p540`, `p1080`, `p1296`, `p2160`";
    const std::string_view rejected[] = {
        "p720",
        "P1080",
        "P540",
        "p1080 ",
        " p1080",
        "1080",
        "",
        "p",
        "p10800",
        "p2160p",
        "Best",
        "high",
        std::string_view("p540\0", 5),
    };
    for (std::string_view text : rejected) {
        SCOPED_TRACE(std::string(text));
        auto parsed = parse_quality(text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().full_text(), "unknown variant `" + std::string(text) + expected_tail);
    }
    EXPECT_EQ(parse_quality("p720").error().full_text(),
              "unknown variant `p720`, expected one of `p540`, `p1080`, `p1296`, `p2160`");
}

struct FitCase {
    int32_t sw, sh, tw, th;
    int32_t w, h;
};

TEST(FitOutputSize, Table) {
    const FitCase cases[] = {
        // Common monitors against every preset (target = long edge × nominal height).
        {1920, 1080, 960, 540, 960, 540},
        {1920, 1080, 1920, 1080, 1920, 1080},
        {1920, 1080, 2304, 1296, 1920, 1080},
        {1920, 1080, 3840, 2160, 1920, 1080},
        {2560, 1440, 960, 540, 960, 540},
        {2560, 1440, 1920, 1080, 1920, 1080},
        {2560, 1440, 2304, 1296, 2304, 1296},
        {2560, 1440, 3840, 2160, 2560, 1440},
        {3840, 2160, 960, 540, 960, 540},
        {3840, 2160, 1920, 1080, 1920, 1080},
        {3840, 2160, 2304, 1296, 2304, 1296},
        {3840, 2160, 3840, 2160, 3840, 2160},
        {3440, 1440, 960, 540, 960, 402},
        {3440, 1440, 1920, 1080, 1920, 804},
        {3440, 1440, 2304, 1296, 2304, 964},
        {3440, 1440, 3840, 2160, 3440, 1440},
        {1920, 1200, 960, 540, 960, 600},
        {1920, 1200, 1920, 1080, 1920, 1200},
        {1920, 1200, 2304, 1296, 1920, 1200},
        {1920, 1200, 3840, 2160, 1920, 1200},
        {1080, 1920, 960, 540, 540, 960},
        {1080, 1920, 1920, 1080, 1080, 1920},
        {1080, 1920, 2304, 1296, 1080, 1920},
        {1080, 1920, 3840, 2160, 1080, 1920},
        {5120, 1440, 960, 540, 960, 270},
        {5120, 1440, 1920, 1080, 1920, 540},
        {5120, 1440, 2304, 1296, 2304, 648},
        {5120, 1440, 3840, 2160, 3840, 1080},

        // A monitor that fits keeps its exact size, odd sides included; only the long edge counts.
        {1919, 1079, 1920, 1080, 1919, 1079},
        {1366, 768, 1920, 1080, 1366, 768},
        {1080, 1080, 1920, 1080, 1080, 1080},
        {1920, 1920, 1920, 1080, 1920, 1920},
        {961, 541, 960, 540, 960, 540},    // one pixel too wide: scaled, 960/1.7763 = 540.4
        {1281, 1025, 960, 540, 960, 768},  // 768.19 -> 768
        // Odd source that scales: results are even.
        {1921, 1081, 960, 540, 960, 540},
        {2001, 999, 960, 540, 960, 478},  // 479.28 -> 479 -> 478
        // Square above the edge.
        {4000, 4000, 1920, 1080, 1920, 1920},
        // Portrait, odd, limited on the height.
        {1081, 1921, 960, 540, 540, 960},  // 540.22 -> 540
        {1201, 1921, 960, 540, 600, 960},  // 600.19 -> 600
        // A result below 3 becomes 2.
        {20000, 20, 960, 540, 960, 2},  // 0.96 -> 1 -> 0 -> 2
        {20000, 50, 960, 540, 960, 2},  // 2.4 -> 2
        {20000, 70, 960, 540, 960, 2},  // 3.36 -> 3 -> 2
        {20000, 90, 960, 540, 960, 4},  // 4.32 -> 4
        {2, 5000, 960, 540, 2, 960},    // 0.38 -> 0 -> 2
        // Halves round away from zero before the lowest bit is cleared: 960 * 1000 / 1600 = 600.
        {1600, 1000, 960, 540, 960, 600},
        {1280, 3, 960, 540, 960, 2},  // 2.25 -> 2
        {1920, 5, 960, 540, 960, 2},  // 2.5 -> 3 -> 2
        {1920, 7, 960, 540, 960, 4},  // 3.5 -> 4
        // An odd long edge is made even.
        {3000, 1000, 961, 0, 960, 320},  // 961 / 3 = 320.33
        {1000, 3000, 0, 961, 320, 960},
        // Tiny and zero sources fit any preset unchanged.
        {1, 1, 960, 540, 1, 1},
        {2, 2, 960, 540, 2, 2},
        {0, 0, 960, 540, 0, 0},
        {0, 1080, 1920, 1080, 0, 1080},
        {3, 0, 960, 540, 3, 0},
        // A zero or one-pixel height counts as 1 when scaling.
        {4000, 0, 1920, 1080, 1920, 2},
        {4000, 1, 1920, 1080, 1920, 2},
        {4000, -7, 1920, 1080, 1920, 2},
        // A zero width scaled on a tall source.
        {0, 5000, 960, 540, 2, 960},
        // Negative sources always fit a positive preset.
        {-5, -5, 960, 540, -5, -5},
        {-1920, 1080, 960, 540, 2, 960},  // 1080 is above the edge: portrait, width -1707 -> 2
        // Zero and negative targets: the long edge is the larger of the two, compared signed.
        {1920, 1080, 0, 0, 0, 2},
        {1920, 1080, -10, 540, 540, 304},  // 540 / 1.7778 = 303.75
        {1, 1, 0, 0, 0, 2},
        {0, 0, -10, -10, -10, 2},              // ratio 0 -> height -inf -> clamped -> 2
        {-1, -2, kMin, kMin, kMin, kMax - 1},  // kMin / -1 overflows: clamped to kMax, made even
        // Extremes.
        {kMax, kMax, 1920, 1080, 1920, 1920},
        {kMax, 1, 1920, 1080, 1920, 2},
        {1, kMax, 1920, 1080, 2, 1920},
        {kMax, 1000, kMax - 1, 0, kMax - 1, 1000},
        {kMax, kMax, kMax, kMax, kMax, kMax},
        {kMax, kMax, kMax, 0, kMax, kMax},
        {kMax, kMax - 1, kMax - 1, 0, kMax - 1, kMax - 3},  // 2147483646 / 1.0000000005 -> 2147483645 -> even
        {kMin, kMin, 960, 540, kMin, kMin},
        {kMax, kMin, 960, 540, 960, 2},
        {kMin, kMax, 960, 540, 2, 960},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " into " << c.tw << "x" << c.th);
        EXPECT_EQ(fit_output_size(c.sw, c.sh, c.tw, c.th), (OutputSize{c.w, c.h}));
    }
}

TEST(FitOutputSize, ScaledResultsAreEvenAndWithinTheLongEdge) {
    // A sweep over many shapes: whenever a monitor is scaled, both sides are even, at least 2 and
    // no larger than the preset's long edge.
    for (Quality q : kAllQualities) {
        const auto target = preset_target_size(q);
        const int32_t edge = static_cast<int32_t>(target.width);
        for (int32_t w = 1; w <= 8000; w += 37) {
            for (int32_t h = 1; h <= 8000; h += 53) {
                const OutputSize out =
                    fit_output_size(w, h, static_cast<int32_t>(target.width), static_cast<int32_t>(target.height));
                if (w <= edge && h <= edge) {
                    ASSERT_EQ(out, (OutputSize{w, h}));
                    continue;
                }
                ASSERT_EQ(out.width % 2, 0) << w << "x" << h;
                ASSERT_EQ(out.height % 2, 0) << w << "x" << h;
                ASSERT_GE(out.width, 2);
                ASSERT_GE(out.height, 2);
                ASSERT_LE(out.width, edge);
                ASSERT_LE(out.height, edge);
                ASSERT_EQ(std::max(out.width, out.height), edge);
            }
        }
    }
}

}  // namespace
}  // namespace orvel
