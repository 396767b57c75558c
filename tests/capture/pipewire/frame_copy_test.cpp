// The pure parts of the Wayland screen source: reading pictures of any offered layout into the
// capture's buffers, cursor images, and choosing the source.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "capture/pipewire/frame_copy.h"
#include "capture/screen_source.h"

namespace orvel {
namespace {

using pipewire::PixelOrder;

// A w x h picture whose pixel (x, y) holds the bytes {x, y, 100 + x, 200} in memory, rows padded
// to `stride`.
std::vector<uint8_t> pattern(int w, int h, int stride) {
    // The filler differs from the pixel bytes, so a copy that ignores the stride and reads row
    // padding as pixels gives wrong colours. With 8 pixels and a stride of 40, each row ends in 8
    // such bytes.
    std::vector<uint8_t> p(static_cast<size_t>(stride) * h, 0xEE);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = &p[static_cast<size_t>(y) * stride + 4 * x];
            px[0] = static_cast<uint8_t>(x), px[1] = static_cast<uint8_t>(y), px[2] = static_cast<uint8_t>(100 + x),
            px[3] = 200;
        }
    return p;
}

// Strides are in bytes, so 32 is a tight row of 8 pixels. The target has no stride of its own
// because the test always packs it tightly.
struct CopyCase {
    const char* name;
    PixelOrder order;
    int src_w, src_h, src_stride;
    int dst_w, dst_h;
};

class CopyPicture : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyPicture, KeepsTheTargetSizeSwapsRedAndBlueAndPadsWithBlack) {
    const CopyCase c = GetParam();
    const auto src = pattern(c.src_w, c.src_h, c.src_stride);
    const int dst_stride = c.dst_w * 4;
    // Filled with a non-zero value so that the black border has to be written by the copy and
    // cannot be left over from the allocation.
    std::vector<uint8_t> dst(static_cast<size_t>(dst_stride) * c.dst_h, 0x55);
    pipewire::copy_picture({src.data(), c.src_w, c.src_h, c.src_stride}, c.order,
                           {dst.data(), c.dst_w, c.dst_h, dst_stride});
    for (int y = 0; y < c.dst_h; ++y) {
        for (int x = 0; x < c.dst_w; ++x) {
            const uint8_t* px = &dst[static_cast<size_t>(y) * dst_stride + 4 * x];
            if (x < c.src_w && y < c.src_h) {
                // The target is always blue first. From Bgrx the bytes keep their places; from
                // Rgbx the outer two swap, so x = 3 is stored as 3, y, 103 and must arrive as 103,
                // y, 3.
                const uint8_t b = c.order == PixelOrder::Bgrx ? x : 100 + x;
                const uint8_t r = c.order == PixelOrder::Bgrx ? 100 + x : x;
                ASSERT_EQ(px[0], b) << x << "," << y;
                ASSERT_EQ(px[1], static_cast<uint8_t>(y)) << x << "," << y;
                ASSERT_EQ(px[2], r) << x << "," << y;
            } else {
                // The OR is zero only if all four bytes are, so the unused fourth byte must be
                // cleared too.
                ASSERT_EQ(px[0] | px[1] | px[2] | px[3], 0) << "not black at " << x << "," << y;
            }
        }
    }
}

// The picture stays at the top left and is never scaled: 12x6 into 8x4 loses four columns and two
// rows, while 12x2 loses four columns and leaves rows 2 and 3 black.
INSTANTIATE_TEST_SUITE_P(Layouts, CopyPicture,
                         ::testing::Values(CopyCase{"bgrx_same_size", PixelOrder::Bgrx, 8, 4, 32, 8, 4},
                                           CopyCase{"rgbx_padded_rows", PixelOrder::Rgbx, 8, 4, 40, 8, 4},
                                           CopyCase{"bigger_picture_is_cut", PixelOrder::Bgrx, 12, 6, 48, 8, 4},
                                           CopyCase{"smaller_picture_is_padded", PixelOrder::Rgbx, 5, 3, 20, 8, 4},
                                           CopyCase{"wider_but_shorter", PixelOrder::Bgrx, 12, 2, 48, 8, 4}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CursorImage, BecomesPremultipliedArgbWhateverTheByteOrder) {
    // Two pixels: opaque red, half-transparent green (premultiplied), in RGBA and BGRA.
    const uint8_t rgba[] = {0xFF, 0, 0, 0xFF, 0, 0x80, 0, 0x80};
    const uint8_t bgra[] = {0, 0, 0xFF, 0xFF, 0, 0x80, 0, 0x80};
    // Both arrays describe the same two pixels, so one set of expected values serves both orders;
    // the row stride is 2 x 4 = 8 bytes.
    for (auto [bytes, order] : {std::pair{rgba, PixelOrder::Rgbx}, std::pair{bgra, PixelOrder::Bgrx}}) {
        const auto argb = pipewire::cursor_to_argb(bytes, 2, 1, 8, order);
        ASSERT_EQ(argb.size(), 2u);
        EXPECT_EQ(argb[0], 0xFFFF0000u);
        EXPECT_EQ(argb[1], 0x80008000u);
    }
    // A colour brighter than its alpha (not premultiplied) is clamped, so the blend cannot overflow.
    const uint8_t loud[] = {0xFF, 0xFF, 0xFF, 0x10};
    // Each channel becomes min(0xFF, 0x10) = 0x10, equal to the alpha.
    EXPECT_EQ(pipewire::cursor_to_argb(loud, 1, 1, 4, PixelOrder::Rgbx)[0], 0x10101010u);
}

// A null pointer means the variable is unset, which differs from an empty string. `want` is
// compared only when `ok` is true.
struct SourceCase {
    const char* forced;
    const char* wayland_display;
    const char* session_type;
    bool ok;
    ScreenSource want;
};

TEST(ScreenSourceChoice, SessionTypeDecidesAndTheVariableOverrides) {
    // A non-empty override wins and must match exactly, so "X11" is refused; an empty one counts
    // as unset. After that a non-empty WAYLAND_DISPLAY is enough for the portal, and otherwise the
    // session type has to be "wayland".
    const SourceCase cases[] = {
        {nullptr, nullptr, nullptr, true, ScreenSource::X11},
        {nullptr, nullptr, "x11", true, ScreenSource::X11},
        {nullptr, "wayland-0", nullptr, true, ScreenSource::Portal},
        {nullptr, "", "wayland", true, ScreenSource::Portal},
        {nullptr, "", "tty", true, ScreenSource::X11},
        {"x11", "wayland-0", "wayland", true, ScreenSource::X11},
        {"portal", nullptr, "x11", true, ScreenSource::Portal},
        {"", "wayland-0", nullptr, true, ScreenSource::Portal},
        {"X11", nullptr, nullptr, false, ScreenSource::X11},
        {"pipewire\x01", nullptr, nullptr, false, ScreenSource::X11},
    };
    for (const auto& c : cases) {
        // All three variables are set or removed for each case, so nothing carries over from the
        // case before or from the desktop the test runs on.
        auto set = [](const char* name, const char* value) {
            if (value != nullptr) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        };
        set("ORVELSTREAM_SCREEN_SOURCE", c.forced);
        set("WAYLAND_DISPLAY", c.wayland_display);
        set("XDG_SESSION_TYPE", c.session_type);
        auto got = choose_screen_source();
        const std::string label = std::string(c.forced ? c.forced : "(unset)") + " / " +
                                  (c.wayland_display ? c.wayland_display : "(unset)") + " / " +
                                  (c.session_type ? c.session_type : "(unset)");
        ASSERT_EQ(got.ok(), c.ok) << label;
        if (c.ok) {
            EXPECT_EQ(got.value(), c.want) << label;
        }
    }
    setenv("ORVELSTREAM_SCREEN_SOURCE", "pipewire\x01", 1);
    // The control character comes out as a question mark in the message.
    EXPECT_EQ(choose_screen_source().error().full_text(),
              "ORVELSTREAM_SCREEN_SOURCE must be \"x11\" or \"portal\", not \"pipewire?\"");
    unsetenv("ORVELSTREAM_SCREEN_SOURCE");
}

}  // namespace
}  // namespace orvel
