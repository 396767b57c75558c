// The NV12 converter against an independent floating-point model of BT.709 limited range and
// against libswscale, on both row kernels.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/log.h"
#include "encoder/nv12_converter.h"
#include "encoder/video/test_pictures.h"

namespace orvel {
namespace {

using testpic::Picture;

// Independent model: full-range RGB -> limited-range BT.709 in double precision; chroma from the
// mean of each 2x2 block (an edge block uses the pixels it has).
struct Reference {
    // Values stay as unrounded doubles, and U and V sit in separate planes of cw x ch entries,
    // unlike the interleaved bytes of the converter's output.
    std::vector<double> y, u, v;
    uint32_t cw = 0, ch = 0;
};

// Works in two passes: luma per pixel, then chroma per 2x2 block from averaged R, G and B. Nothing
// is rounded here, so a comparison sees the converter's own rounding as well as its arithmetic
// error.
Reference reference_nv12(const Picture& p) {
    constexpr double kr = 0.2126, kb = 0.0722, kg = 1.0 - kr - kb;
    Reference ref;
    ref.y.resize(size_t{p.width} * p.height);
    // Rounds up so that an odd last column or row still gets a chroma sample: a width of 641 gives
    // 321.
    ref.cw = (p.width + 1) / 2;
    ref.ch = (p.height + 1) / 2;
    ref.u.resize(size_t{ref.cw} * ref.ch);
    ref.v.resize(size_t{ref.cw} * ref.ch);
    // Rows are found by the stride in bytes, since they may be padded, and each pixel is four
    // bytes in the order B, G, R, A. That is why red is read from q[2] and blue from q[0].
    auto px = [&](uint32_t x, uint32_t y) { return p.data.data() + size_t{y} * p.stride + size_t{x} * 4; };
    for (uint32_t y = 0; y < p.height; ++y) {
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint8_t* q = px(x, y);
            // The three weights add up to 1, so a grey maps straight onto the 16 to 235 range: 128
            // gives 16 + 219 * 128 / 255 = 125.9.
            ref.y[size_t{y} * p.width + x] = 16.0 + 219.0 * (kr * q[2] + kg * q[1] + kb * q[0]) / 255.0;
        }
    }
    for (uint32_t cy = 0; cy < ref.ch; ++cy) {
        for (uint32_t cx = 0; cx < ref.cw; ++cx) {
            double r = 0, g = 0, b = 0;
            int n = 0;
            // The block is clipped to the picture. In a 3x5 picture the last block holds just the
            // pixel (2, 4), so n is 1. As cw and ch are half the sides rounded up, a block has at
            // least one pixel and the division by n is defined.
            for (uint32_t y = cy * 2; y < std::min(cy * 2 + 2, p.height); ++y) {
                for (uint32_t x = cx * 2; x < std::min(cx * 2 + 2, p.width); ++x) {
                    const uint8_t* q = px(x, y);
                    r += q[2];
                    g += q[1];
                    b += q[0];
                    ++n;
                }
            }
            r /= n;
            g /= n;
            b /= n;
            const double yl = kr * r + kg * g + kb * b;
            // Dividing by 2 * (1 - kb) brings the blue difference into -127.5 to 127.5. Pure blue
            // has yl = 18.4, so (255 - 18.4) / 1.8556 = 127.5 and U = 128 + 112 = 240. V does the
            // same with red and kr.
            ref.u[size_t{cy} * ref.cw + cx] = 128.0 + 224.0 * ((b - yl) / (2 * (1 - kb))) / 255.0;
            ref.v[size_t{cy} * ref.cw + cx] = 128.0 + 224.0 * ((r - yl) / (2 * (1 - kr))) / 255.0;
        }
    }
    return ref;
}

// Largest distance between the converter's bytes and the model.
struct Distance {
    // The worst case is kept apart for luma and chroma, so that a test can set a limit for each
    // and a failure shows which one is off.
    double luma = 0, chroma = 0;
};

// Expects the packed layout: luma rows follow each other without gaps, so one index serves both
// sides, and chroma starts at nv12_luma_size. The span may be longer than the picture; the bytes
// after it are not read.
Distance distance_to_reference(const Picture& p, std::span<const uint8_t> nv12) {
    const Reference ref = reference_nv12(p);
    Distance d;
    for (size_t i = 0; i < ref.y.size(); ++i) d.luma = std::max(d.luma, std::abs(nv12[i] - ref.y[i]));
    const uint8_t* uv = nv12.data() + nv12_luma_size(p.width, p.height);
    const size_t stride = nv12_chroma_stride(p.width);
    for (uint32_t cy = 0; cy < ref.ch; ++cy) {
        for (uint32_t cx = 0; cx < ref.cw; ++cx) {
            const size_t i = size_t{cy} * ref.cw + cx;
            // The model is indexed by block, the converter's row by byte: block cx has U at cx * 2
            // and V right after it. Swapped U and V would show up here as a large chroma distance.
            d.chroma = std::max(d.chroma, std::abs(uv[cy * stride + cx * 2] - ref.u[i]));
            d.chroma = std::max(d.chroma, std::abs(uv[cy * stride + cx * 2 + 1] - ref.v[i]));
        }
    }
    return d;
}

// Lists the kernels this machine can run. The AVX2 one is added when best_nv12_kernel() reports
// it, because its instructions would fault on a CPU without them; elsewhere the tests that loop
// over this list cover the portable kernel alone.
std::vector<Nv12Kernel> kernels() {
    std::vector<Nv12Kernel> k{Nv12Kernel::Portable};
    if (best_nv12_kernel() == Nv12Kernel::Avx2) k.push_back(Nv12Kernel::Avx2);
    return k;
}

struct Size {
    uint32_t w, h;
};
// Odd and even sides, widths below, at and around the 16-pixel vector step, a 1-pixel picture.
const Size kSizes[] = {{1, 1},   {2, 2},  {3, 5},   {15, 7},  {16, 2},    {17, 3},   {31, 31},
                       {32, 16}, {33, 9}, {64, 48}, {97, 41}, {320, 180}, {641, 361}};

TEST(Nv12Convert, MatchesFloatingPointModelOnRandomPictures) {
    // A fixed seed keeps runs repeatable. The generator runs on across the kernel loop, so the
    // second kernel gets other pictures than the first; comparing kernels on the same input is
    // left to KernelsAgreeByteForByte.
    std::mt19937 rng(1234);
    for (const auto kernel : kernels()) {
        for (const auto& s : kSizes) {
            SCOPED_TRACE(testing::Message() << nv12_kernel_name(kernel) << " " << s.w << "x" << s.h);
            // Rows padded beyond the picture, so the stride is honoured.
            Picture p = testpic::random_picture(s.w, s.h, s.w * 4 + 12, rng);
            // The 16 extra bytes are a guard zone: a kernel that stores a whole vector past the
            // end of the picture changes the 0xEE pattern there.
            std::vector<uint8_t> out(nv12_buffer_size(s.w, s.h) + 16, 0xEE);
            convert_bgra_to_nv12(p.data.data(), p.stride, s.w, s.h, out.data(), kernel);
            const Distance d = distance_to_reference(p, out);
            // Rounding to the nearest byte already costs up to 0.5 against the unrounded model,
            // which leaves about 0.5 for the converter's own arithmetic.
            EXPECT_LE(d.luma, 1.0);
            EXPECT_LE(d.chroma, 1.0);
            // Nothing written past the packed picture.
            for (size_t i = nv12_buffer_size(s.w, s.h); i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE);
        }
    }
}

TEST(Nv12Convert, KernelsAgreeByteForByte) {
    if (best_nv12_kernel() != Nv12Kernel::Avx2) GTEST_SKIP() << "this CPU has no AVX2";
    std::mt19937 rng(99);
    for (const auto& s : kSizes) {
        Picture p = testpic::random_picture(s.w, s.h, s.w * 4, rng);
        // Both buffers start out zeroed, so a byte that neither kernel writes would compare equal.
        // Correct values are checked against the model in the test above; this one shows
        // differences between the kernels.
        std::vector<uint8_t> a(nv12_buffer_size(s.w, s.h)), b(a.size());
        convert_bgra_to_nv12(p.data.data(), p.stride, s.w, s.h, a.data(), Nv12Kernel::Portable);
        convert_bgra_to_nv12(p.data.data(), p.stride, s.w, s.h, b.data(), Nv12Kernel::Avx2);
        EXPECT_EQ(a, b) << s.w << "x" << s.h;
    }
}

TEST(Nv12Converter, KernelsScaleByteForByteAlike) {
    if (best_nv12_kernel() != Nv12Kernel::Avx2) GTEST_SKIP() << "this CPU has no AVX2";
    struct Case {
        Size in, out;
    };
    // Down, up, one side only, more than 2:1, odd sizes.
    const Case cases[] = {{{256, 144}, {192, 108}}, {{100, 60}, {250, 150}}, {{97, 40}, {64, 40}},
                          {{64, 97}, {64, 40}},     {{513, 100}, {192, 36}}, {{33, 17}, {17, 9}}};
    std::mt19937 rng(3);
    for (const auto& c : cases) {
        Picture p = testpic::random_picture(c.in.w, c.in.h, c.in.w * 4 + 4, rng);
        // Each converter owns its output buffer, so both results can be held side by side for the
        // comparison.
        Nv12Converter a(c.out.w, c.out.h, Nv12Kernel::Portable), b(c.out.w, c.out.h, Nv12Kernel::Avx2);
        ASSERT_TRUE(a.convert(p.frame()));
        ASSERT_TRUE(b.convert(p.frame()));
        // The form of std::equal with four iterators also fails when the two buffers differ in
        // length.
        EXPECT_TRUE(std::equal(a.buffer().begin(), a.buffer().end(), b.buffer().begin(), b.buffer().end()))
            << c.in.w << "x" << c.in.h << " -> " << c.out.w << "x" << c.out.h;
    }
}

// Here the bytes must match exactly, with no tolerance, so the rounding counts too. Red, for
// example, gives Y = 16 + 219 * 0.2126 = 62.6, so 63, and U = 128 - 224 * 0.2126 / 1.8556 = 102.3,
// so 102.
TEST(Nv12Convert, KnownColoursLandOnStudioLevels) {
    struct Case {
        uint8_t r, g, b;
        uint8_t y, u, v;
    };
    // BT.709 limited range: black 16/128/128, white 235/128/128, primaries from the matrix.
    const Case cases[] = {
        {0, 0, 0, 16, 128, 128},   {255, 255, 255, 235, 128, 128}, {128, 128, 128, 126, 128, 128},
        {255, 0, 0, 63, 102, 240}, {0, 255, 0, 173, 42, 26},       {0, 0, 255, 32, 240, 118},
    };
    for (const auto kernel : kernels()) {
        for (const auto& c : cases) {
            // A width of 34 is two 16-pixel steps plus two pixels, so the loop's tail is checked
            // along with its vector part. In a solid picture the mean of a block is the colour
            // itself, so one U and V pair holds for all blocks.
            Picture p = testpic::solid_picture(34, 4, c.r, c.g, c.b);
            std::vector<uint8_t> out(nv12_buffer_size(34, 4));
            convert_bgra_to_nv12(p.data.data(), p.stride, 34, 4, out.data(), kernel);
            const size_t luma = nv12_luma_size(34, 4);
            for (size_t i = 0; i < luma; ++i) ASSERT_EQ(out[i], c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
            for (size_t i = luma; i < out.size(); i += 2) {
                ASSERT_EQ(out[i], c.u) << int(c.r) << "," << int(c.g) << "," << int(c.b);
                ASSERT_EQ(out[i + 1], c.v) << int(c.r) << "," << int(c.g) << "," << int(c.b);
            }
        }
    }
}

// libswscale converting (and scaling) the same picture with BT.709 full-range RGB in and
// limited-range NV12 out.
std::vector<uint8_t> swscale_nv12(const Picture& p, uint32_t out_w, uint32_t out_h, int flags) {
    // The caller's flags choose the filter: SWS_POINT where the size stays the same, SWS_BILINEAR
    // where it changes. The two flags added here ask for accurate rounding and for chroma from the
    // full horizontal RGB input, to bring the result close to exact arithmetic.
    SwsContext* sws = sws_getContext(static_cast<int>(p.width), static_cast<int>(p.height), AV_PIX_FMT_BGRA,
                                     static_cast<int>(out_w), static_cast<int>(out_h), AV_PIX_FMT_NV12,
                                     flags | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
    EXPECT_NE(sws, nullptr);
    const int* coeffs = sws_getCoefficients(SWS_CS_ITU709);
    // Without this call libswscale would use its default BT.601 matrix. The 1 marks the source as
    // full range and the 0 the output as limited range; brightness 0 and 1 << 16, which is 1.0 in
    // 16.16 fixed point, leave the picture's contrast and saturation alone.
    sws_setColorspaceDetails(sws, coeffs, 1, coeffs, 0, 0, 1 << 16, 1 << 16);
    std::vector<uint8_t> out(nv12_buffer_size(out_w, out_h));
    const uint8_t* src[4] = {p.data.data(), nullptr, nullptr, nullptr};
    const int src_stride[4] = {static_cast<int>(p.stride), 0, 0, 0};
    // The two planes are placed in one vector just as the converter packs them, so the results can
    // be compared index by index.
    uint8_t* dst[4] = {out.data(), out.data() + nv12_luma_size(out_w, out_h), nullptr, nullptr};
    const int dst_stride[4] = {static_cast<int>(out_w), static_cast<int>(nv12_chroma_stride(out_w)), 0, 0};
    sws_scale(sws, src, src_stride, 0, static_cast<int>(p.height), dst, dst_stride);
    sws_freeContext(sws);
    return out;
}

// Covers the half-open range from..to, which must lie inside both spans. Callers split it at
// nv12_luma_size to judge luma and chroma apart.
int max_difference(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t from, size_t to) {
    int d = 0;
    for (size_t i = from; i < to; ++i) d = std::max(d, std::abs(int(a[i]) - int(b[i])));
    return d;
}

TEST(Nv12Convert, AgreesWithLibswscale) {
    std::mt19937 rng(7);
    const Size sizes[] = {{64, 48}, {320, 180}, {322, 182}, {1280, 720}};
    for (const auto kernel : kernels()) {
        for (const auto& s : sizes) {
            SCOPED_TRACE(testing::Message() << nv12_kernel_name(kernel) << " " << s.w << "x" << s.h);
            // Random luma detail on every pixel; colour constant over each 2x2 block, so the
            // result does not depend on how either side filters chroma.
            Picture p = testpic::random_block_picture(s.w, s.h, 2, rng);
            std::vector<uint8_t> ours(nv12_buffer_size(s.w, s.h));
            convert_bgra_to_nv12(p.data.data(), p.stride, s.w, s.h, ours.data(), kernel);
            const auto theirs = swscale_nv12(p, s.w, s.h, SWS_POINT);
            const size_t luma = nv12_luma_size(s.w, s.h);
            // Both sides round on their own, so equal bytes cannot be demanded; chroma gets one
            // step more than luma.
            EXPECT_LE(max_difference(ours, theirs, 0, luma), 1);
            EXPECT_LE(max_difference(ours, theirs, luma, ours.size()), 2);
        }
    }
}

TEST(Nv12Converter, ScalesLikeLibswscaleOnSmoothPictures) {
    struct Case {
        Size in, out;
    };
    // One plain reduction by 4:3, one that shrinks the two sides by different factors (2 and
    // 2.67), and one enlargement from odd sides. Smooth gradients keep small differences between
    // the two filters within the limit of 3.
    const Case cases[] = {{{2560, 1440}, {1920, 1080}}, {{640, 480}, {320, 180}}, {{333, 211}, {640, 360}}};
    for (const auto kernel : kernels()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << nv12_kernel_name(kernel) << " " << c.in.w << "x" << c.in.h);
            Picture p = testpic::gradient_picture(c.in.w, c.in.h);
            Nv12Converter conv(c.out.w, c.out.h, kernel);
            ASSERT_TRUE(conv.convert(p.frame()));
            const auto theirs = swscale_nv12(p, c.out.w, c.out.h, SWS_BILINEAR);
            const size_t luma = nv12_luma_size(c.out.w, c.out.h);
            EXPECT_LE(max_difference(conv.buffer(), theirs, 0, luma), 3);
            EXPECT_LE(max_difference(conv.buffer(), theirs, luma, theirs.size()), 3);
        }
    }
}

TEST(Nv12Converter, PackedBufferHasNoPadding) {
    Nv12Converter conv(1920, 1080);
    Picture p = testpic::solid_picture(1920, 1080, 10, 20, 30, 1920 * 4 + 256);
    ASSERT_TRUE(conv.convert(p.frame()));
    // 1920 * 1080 = 2 073 600 luma bytes plus half as many for chroma. The 256 bytes of padding in
    // each input row must not reach the output.
    EXPECT_EQ(conv.buffer().size(), 3'110'400u);
    EXPECT_EQ(nv12_buffer_size(1920, 1080), 1920u * 1080 * 3 / 2);
}

TEST(Nv12Converter, RebuildsAndLogsOnlyWhenTheInputSizeChanges) {
    // Has to exist before the first convert(), since the log lines counted below are written
    // during the conversions.
    log::Capture logs;
    Nv12Converter conv(1920, 1080);
    Picture big = testpic::solid_picture(2560, 1440, 200, 10, 10);
    Picture same = testpic::solid_picture(1920, 1080, 200, 10, 10);
    const auto* data_before = conv.buffer().data();
    (void)data_before;

    ASSERT_TRUE(conv.convert(big.frame()));
    // A copy is needed because the converter reuses its buffer, and the later frames overwrite
    // these bytes.
    const std::vector<uint8_t> scaled(conv.buffer().begin(), conv.buffer().end());
    const auto* buffer = conv.buffer().data();
    ASSERT_TRUE(conv.convert(big.frame()));
    ASSERT_TRUE(conv.convert(big.frame()));
    // The first frame counts as a rebuild and the two repeats add none. The change to 1920x1080
    // then makes it 2, even though that input needs no scaling.
    EXPECT_EQ(conv.rebuild_count(), 1u);
    ASSERT_TRUE(conv.convert(same.frame()));
    ASSERT_TRUE(conv.convert(same.frame()));
    EXPECT_EQ(conv.rebuild_count(), 2u);
    EXPECT_EQ(conv.buffer().data(), buffer);  // one buffer for every frame

    EXPECT_EQ(logs.count("[OrvelStream/win] color converter rebuild: 2560x1440 -> 1920x1080 (NV12, BT.709 limited)"),
              1u);
    EXPECT_EQ(logs.count("[OrvelStream/win] color converter rebuild: 1920x1080 -> 1920x1080 (NV12, BT.709 limited)"),
              1u);
    for (const auto& r : logs.records()) {
        if (r.message.find("color converter") != std::string::npos) {
            EXPECT_EQ(r.target, "orvelstream_lib::capture::win::encoder");
            EXPECT_EQ(r.level, log::Level::Info);
        }
    }
    // A uniform picture converts to the same bytes scaled or not.
    EXPECT_TRUE(std::equal(scaled.begin(), scaled.end(), conv.buffer().begin()));
}

TEST(Nv12Converter, StretchesAnotherAspectRatioWithoutBars) {
    // 4:3 capture, left half red and right half blue, into a 16:9 output.
    Picture p = testpic::solid_picture(640, 480, 255, 0, 0);
    // Turns the right half from red to blue by swapping the two channel values; green is already
    // 0.
    for (uint32_t y = 0; y < 480; ++y) {
        for (uint32_t x = 320; x < 640; ++x) {
            uint8_t* q = p.data.data() + size_t{y} * p.stride + x * 4;
            q[0] = 255;
            q[2] = 0;
        }
    }
    // Halving the width puts the colour edge at output column 160. The columns 150 and 170 read
    // below lie ten pixels to either side, clear of any blending at the edge.
    Nv12Converter conv(320, 180);
    ASSERT_TRUE(conv.convert(p.frame()));
    const auto buf = conv.buffer();
    // Red luma 63 fills the first and blue luma 32 the last column of every row: no black bars.
    for (uint32_t y = 0; y < 180; ++y) {
        EXPECT_NEAR(buf[y * 320 + 0], 63, 1);
        EXPECT_NEAR(buf[y * 320 + 150], 63, 1);
        EXPECT_NEAR(buf[y * 320 + 170], 32, 1);
        EXPECT_NEAR(buf[y * 320 + 319], 32, 1);
    }
}

TEST(Nv12Converter, TrimsAnOddEdgeOnePixelLongerThanTheOutput) {
    std::mt19937 rng(21);
    struct Case {
        Size in, out;
        bool trimmed;
    };
    // Trimming applies where a side is odd and exactly one pixel longer than the output, and the
    // other side either matches or is one longer too. The last two cases hold one condition each:
    // 642 is two longer and even, 643 is odd but three longer.
    const Case cases[] = {
        {{641, 361}, {640, 360}, true},  // both sides odd and one longer
        {{641, 360}, {640, 360}, true},  {{640, 361}, {640, 360}, true},
        {{642, 360}, {640, 360}, false},  // even: resampled
        {{643, 360}, {640, 360}, false},  // two longer: resampled
    };
    for (const auto& c : cases) {
        Picture p = testpic::random_picture(c.in.w, c.in.h, c.in.w * 4, rng);
        Nv12Converter conv(c.out.w, c.out.h);
        conv.set_trim_odd_edge(true);
        ASSERT_TRUE(conv.convert(p.frame()));
        // The top-left output-sized part of the input, converted without any resampling.
        std::vector<uint8_t> direct(nv12_buffer_size(c.out.w, c.out.h));
        // Passing the output size with the input's own stride reads the first 640 pixels of the
        // first 360 rows and skips the rest. The converter's own kernel is used, so a mismatch can
        // come from resampling alone.
        convert_bgra_to_nv12(p.data.data(), p.stride, c.out.w, c.out.h, direct.data(), conv.kernel());
        const bool same = std::equal(direct.begin(), direct.end(), conv.buffer().begin(), conv.buffer().end());
        // The random pixels matter: on a flat picture resampled and trimmed output would be the
        // same, and the cases that expect false could not be told apart.
        EXPECT_EQ(same, c.trimmed) << c.in.w << "x" << c.in.h;
    }
}

TEST(Nv12Converter, RejectsFramesItCannotRead) {
    Nv12Converter conv(64, 64);
    Picture p = testpic::solid_picture(64, 64, 1, 2, 3);
    struct Case {
        BgraFrame frame;
        const char* text;
    };
    // The fields are pixels, width, height and stride in bytes. Each frame breaks one rule, so the
    // message shows which check refused it; a row of 64 pixels needs 256 bytes, and 255 is one
    // short.
    const Case cases[] = {
        {{nullptr, 64, 64, 256}, "frame has no pixels"},
        {{p.data.data(), 0, 64, 256}, "frame size 0x64 is empty"},
        {{p.data.data(), 64, -1, 256}, "frame size 64x-1 is empty"},
        {{p.data.data(), 64, 64, 255}, "frame stride 255 is shorter than a row of 64 pixels"},
    };
    for (const auto& c : cases) {
        const Status st = conv.convert(c.frame);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().full_text(), c.text);
    }
    // A refused frame must leave the converter usable for the next good one.
    EXPECT_TRUE(conv.convert(p.frame()));
}

}  // namespace
}  // namespace orvel
