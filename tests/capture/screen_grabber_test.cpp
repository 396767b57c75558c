// The X11 grabber against a real X server (Xvfb): monitor size, exact pixels, the cursor.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "capture/x11/screen_grabber.h"
#include "support/desktop.h"

namespace orvel {
namespace {

using testing::SceneDrawer;
using testing::VirtualDisplay;

// Packs one pixel as 0xRRGGBB. The bytes lie in memory as blue, green, red and one that is
// ignored, so 60 40 20 (hex) reads back as 0x204060, which compares directly with the colours
// given to the scene. Nothing checks the range: x and y must lie inside the buffer.
uint32_t rgb_at(const x11::GrabBuffer& b, int x, int y) {
    const uint8_t* p = b.data + static_cast<ptrdiff_t>(y) * b.stride + static_cast<ptrdiff_t>(x) * 4;
    return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

struct ScreenSize {
    int width;
    int height;
};

// Each size gets a server of its own, so a grabber opened for one screen never sees another.
class GrabberSizes : public ::testing::TestWithParam<ScreenSize> {};

TEST_P(GrabberSizes, GrabsTheWholeScreenPixelExact) {
    const ScreenSize size = GetParam();
    // Declared before the scene and the grabber, so it is destroyed after them: both are connected
    // to this server.
    auto display = VirtualDisplay::start(size.width, size.height);
    ASSERT_TRUE(display.ok()) << display.error().full_text();
    auto scene = SceneDrawer::open(display.value()->name());
    ASSERT_TRUE(scene.ok()) << scene.error().full_text();
    // The grabber draws the cursor into the picture, where it would spoil an exact comparison of
    // the bars.
    scene.value()->hide_cursor();
    scene.value()->show_colour_bars();

    auto grabber = x11::ScreenGrabber::open(3, display.value()->name().c_str());
    ASSERT_TRUE(grabber.ok()) << grabber.error().full_text();
    const x11::MonitorRect& m = grabber.value()->monitor();
    EXPECT_TRUE(grabber.value()->from_randr());  // Xvfb's one output, at the origin
    EXPECT_EQ(m.x, 0);
    EXPECT_EQ(m.y, 0);
    EXPECT_EQ(m.width, size.width);
    EXPECT_EQ(m.height, size.height);

    ASSERT_TRUE(grabber.value()->grab(1).ok());
    const x11::GrabBuffer& b = grabber.value()->buffer(1);
    ASSERT_EQ(b.width, size.width);
    ASSERT_EQ(b.height, size.height);
    // Rows are expected to follow each other without padding, four bytes a pixel.
    EXPECT_EQ(b.stride, size.width * 4);
    const int n = static_cast<int>(SceneDrawer::kBars.size());
    for (int i = 0; i < n; ++i) {
        // The middle of bar i, away from its edges, where rounding could pick the neighbour.
        // Multiplying before dividing keeps the precision: with eight bars on 1920 pixels the
        // first is read at 120 and the last at 1800.
        const int x = size.width * (2 * i + 1) / (2 * n);
        // The first and last rows catch a grab that is shifted or cut short, which the middle
        // alone would not show.
        for (int y : {0, size.height / 2, size.height - 1}) {
            EXPECT_EQ(rgb_at(b, x, y), SceneDrawer::kBars[static_cast<size_t>(i)]) << "bar " << i << " y " << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, GrabberSizes,
                         ::testing::Values(ScreenSize{1920, 1080}, ScreenSize{2560, 1440}, ScreenSize{1080, 1920}),
                         [](const auto& param_info) {
                             return std::to_string(param_info.param.width) + "x" +
                                    std::to_string(param_info.param.height);
                         });

// Counts pixels that are not black in a square around (cx, cy).
int lit_pixels(const x11::GrabBuffer& b, int cx, int cy, int radius) {
    int lit = 0;
    // The square is half open and clipped to the buffer: radius 20 around (100, 100) covers 80 to
    // 119 both ways, and a centre near an edge counts fewer pixels instead of reading outside.
    for (int y = std::max(0, cy - radius); y < std::min(b.height, cy + radius); ++y) {
        for (int x = std::max(0, cx - radius); x < std::min(b.width, cx + radius); ++x) {
            if (rgb_at(b, x, y) != 0) ++lit;
        }
    }
    return lit;
}

TEST(ScreenGrabber, CursorIsCompositedWhereThePointerIs) {
    auto display = VirtualDisplay::start(640, 480);
    ASSERT_TRUE(display.ok()) << display.error().full_text();
    auto scene = SceneDrawer::open(display.value()->name());
    ASSERT_TRUE(scene.ok());
    // On black, any lit pixel must come from the cursor.
    scene.value()->fill(0x000000);
    scene.value()->warp_pointer(100, 100);
    auto grabber = x11::ScreenGrabber::open(3, display.value()->name().c_str());
    ASSERT_TRUE(grabber.ok()) << grabber.error().full_text();

    ASSERT_TRUE(grabber.value()->grab(0).ok());
    const x11::GrabBuffer& first = grabber.value()->buffer(0);
    // Only a lower bound, since the cursor's exact shape and size are up to the server.
    EXPECT_GT(lit_pixels(first, 100, 100, 20), 10);
    EXPECT_EQ(lit_pixels(first, 400, 300, 20), 0);

    scene.value()->warp_pointer(400, 300);
    ASSERT_TRUE(grabber.value()->grab(0).ok());
    // `first` still refers to buffer 0, which was grabbed into again: the old cursor must be
    // overwritten there, not left beside the new one.
    EXPECT_EQ(lit_pixels(first, 100, 100, 20), 0);
    EXPECT_GT(lit_pixels(first, 400, 300, 20), 10);

    // A cursor shape change reaches the picture too: a blank cursor leaves nothing.
    scene.value()->hide_cursor();
    ASSERT_TRUE(grabber.value()->grab(2).ok());
    EXPECT_EQ(lit_pixels(grabber.value()->buffer(2), 400, 300, 20), 0);
}

TEST(ScreenGrabber, ScreenChangesShowInTheNextGrab) {
    auto display = VirtualDisplay::start(800, 600);
    ASSERT_TRUE(display.ok());
    auto scene = SceneDrawer::open(display.value()->name());
    ASSERT_TRUE(scene.ok());
    scene.value()->hide_cursor();
    scene.value()->fill(0x204060);
    auto grabber = x11::ScreenGrabber::open(3, display.value()->name().c_str());
    ASSERT_TRUE(grabber.ok());
    ASSERT_TRUE(grabber.value()->grab(0).ok());
    EXPECT_EQ(rgb_at(grabber.value()->buffer(0), 50, 50), 0x204060u);
    // The block covers x 10 to 109 and y 20 to 79. The reads below take a point inside, the pixel
    // just left of it, its last corner pixel and the one diagonally beyond, so an offset of one
    // pixel fails.
    scene.value()->show_block(10, 20, 100, 60, 0xFF8000);
    ASSERT_TRUE(grabber.value()->grab(0).ok());
    EXPECT_EQ(rgb_at(grabber.value()->buffer(0), 50, 50), 0xFF8000u);
    EXPECT_EQ(rgb_at(grabber.value()->buffer(0), 9, 50), 0x204060u);
    EXPECT_EQ(rgb_at(grabber.value()->buffer(0), 109, 79), 0xFF8000u);
    EXPECT_EQ(rgb_at(grabber.value()->buffer(0), 110, 80), 0x204060u);
}

TEST(ScreenGrabber, PixelFormatsOtherThan32BitBgrxAreRefusedClearly) {
    auto display = VirtualDisplay::start(640, 480, 16);
    ASSERT_TRUE(display.ok()) << display.error().full_text();
    auto grabber = x11::ScreenGrabber::open(3, display.value()->name().c_str());
    ASSERT_FALSE(grabber.ok());
    EXPECT_EQ(grabber.error().full_text(), "the X display \"" + display.value()->name() +
                                               "\" uses a pixel format capture does not support (depth 16)");
}

TEST(ScreenGrabber, GrabsOnlyWhenTheScreenOrThePointerChanged) {
    auto display = VirtualDisplay::start(800, 600);
    ASSERT_TRUE(display.ok());
    auto scene = SceneDrawer::open(display.value()->name());
    ASSERT_TRUE(scene.ok());
    scene.value()->fill(0x102030);
    scene.value()->warp_pointer(700, 500);
    auto grabber = x11::ScreenGrabber::open(3, display.value()->name().c_str());
    ASSERT_TRUE(grabber.ok());

    // A failed grab is recorded as a test failure and counts as no change, so the loops below end
    // and value() is not read from an error.
    auto changed = [&](int index) {
        auto r = grabber.value()->grab_if_changed(index);
        EXPECT_TRUE(r.ok()) << r.error().full_text();
        return r.ok() && r.value();
    };
    // Wait for the grabs to settle: the first always grabs, and damage from before it may be reported once.
    EXPECT_TRUE(changed(0));
    for (int i = 0; i < 50 && changed(0); ++i) {
        scene.value()->sync();
    }
    // Buffer 1 has not been filled yet, and still nothing is grabbed: a change is judged against
    // the last grab, not for each buffer.
    EXPECT_FALSE(changed(1));
    EXPECT_FALSE(changed(1));

    struct Step {
        const char* what;
        std::function<void()> act;
    };
    // The order matters: the block must exist before it moves, and the pixels read at the end
    // depend on both the move and the new background.
    const Step steps[] = {
        {"a window appears", [&] { scene.value()->show_block(10, 10, 50, 50, 0xFF0000); }},
        {"the window moves", [&] { scene.value()->move_block(100, 100); }},
        {"the background changes", [&] { scene.value()->fill(0x00FF00); }},
        {"the pointer moves", [&] { scene.value()->warp_pointer(300, 200); }},
        {"the cursor changes shape", [&] { scene.value()->hide_cursor(); }},
    };
    for (const Step& step : steps) {
        step.act();
        bool seen = false;
        // The report may trail the change by a moment; it never goes missing.
        for (int i = 0; i < 100 && !seen; ++i) {
            // Polls up to 100 times with 5 ms between tries, so a report has about half a second
            // to arrive.
            seen = changed(2);
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(seen) << step.what;
        // One change may be reported by several grabs. Draining them here, in the loop's
        // condition, keeps a late report from passing for the next step's change.
        for (int i = 0; i < 50 && changed(2); ++i) {
        }
        EXPECT_FALSE(changed(2)) << "after " << step.what;
    }
    // The moved block covers 100 to 149 both ways. (20, 20) lay in its old place and must show the
    // new background, so buffer 2 holds the final scene and no remains.
    EXPECT_EQ(rgb_at(grabber.value()->buffer(2), 120, 120), 0xFF0000u);
    EXPECT_EQ(rgb_at(grabber.value()->buffer(2), 20, 20), 0x00FF00u);
}

TEST(ScreenGrabber, DisplayThatCannotBeOpenedIsAClearError) {
    struct Case {
        const char* display;
        const char* text;
    };
    // Each cause has its own message: ":4711" is a well-formed name with no server expected behind
    // it, while "no display here" is not a display name at all.
    const Case cases[] = {
        {"", "cannot open the X display: DISPLAY is not set"},
        {":4711", "cannot open the X display \":4711\": no X server accepted the connection"},
        {"no display here", "cannot open the X display \"no display here\": the display name is not valid"},
    };
    for (const Case& c : cases) {
        auto grabber = x11::ScreenGrabber::open(3, c.display);
        // Stops here on an unexpected success, because the next line reads the error.
        ASSERT_FALSE(grabber.ok()) << c.display;
        EXPECT_EQ(grabber.error().full_text(), c.text);
    }
}

}  // namespace
}  // namespace orvel
