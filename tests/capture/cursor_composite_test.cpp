// Blending the cursor image into a grabbed picture.
#include <gtest/gtest.h>

#include <vector>

#include "capture/cursor_composite.h"

namespace orvel {
namespace {

// Draws a 2x2 cursor onto a fresh 4x4 picture at six positions and checks all sixteen pixels each
// time against a value worked out from the cursor array itself. Pixels are read back as 0xRRGGBB
// from bytes stored blue first, so the expected colours can be written like the cursor's own.
uint32_t rgb_at(const BgrxPicture& b, int x, int y) {
    const uint8_t* p = b.data + static_cast<ptrdiff_t>(y) * b.stride + static_cast<ptrdiff_t>(x) * 4;
    return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

TEST(CompositeCursor, BlendsPremultipliedArgbAndClipsAtEveryEdge) {
    // A 4x4 grey picture; a 2x2 cursor: opaque red, half-transparent white (premultiplied),
    // fully transparent, opaque blue.
    const uint32_t cursor[4] = {0xFFFF0000, 0x80808080, 0x00000000, 0xFF0000FF};
    struct Case {
        int x, y;
    };
    // At -1,-1 only the blue pixel lands, at 3,3 only the red one; -2,0 and 4,1 miss the picture
    // entirely, which must then stay grey.
    for (const Case c : {Case{0, 0}, Case{-1, -1}, Case{3, 3}, Case{-2, 0}, Case{4, 1}, Case{1, 2}}) {
        std::vector<uint8_t> pixels(4 * 4 * 4, 100);
        BgrxPicture b{pixels.data(), 4, 4, 16};
        composite_cursor(b, cursor, 2, 2, c.x, c.y);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                const int cx = x - c.x;
                const int cy = y - c.y;
                uint32_t want = 0x646464;  // untouched grey (100)
                if (cx >= 0 && cx < 2 && cy >= 0 && cy < 2) {
                    const uint32_t p = cursor[cy * 2 + cx];
                    const uint32_t a = p >> 24;
                    if (a == 255) want = p & 0xFFFFFF;
                    if (a == 0x80) {
                        // The grey keeps 255 - 128 = 127 parts: 12827 / 255 gives 50, so v is 178.
                        const uint32_t v = 0x80 + (100 * 127 + 127) / 255;  // 128 + 49.8, rounded
                        want = (v << 16) | (v << 8) | v;
                    }
                }
                EXPECT_EQ(rgb_at(b, x, y), want) << "cursor at " << c.x << "," << c.y << " pixel " << x << "," << y;
            }
        }
    }
}

}  // namespace
}  // namespace orvel
