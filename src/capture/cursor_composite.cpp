/*
 * Clips the cursor's rectangle to the picture once, then blends inside that overlap, so the inner
 * loop needs no bounds checks; an empty overlap draws nothing.
 */
#include "capture/cursor_composite.h"

#include <algorithm>
#include <cstddef>

namespace orvel {

void composite_cursor(const BgrxPicture& target, const uint32_t* argb, int cursor_width, int cursor_height, int x,
                      int y) {
    const int x0 = std::max(x, 0);
    const int y0 = std::max(y, 0);
    const int x1 = std::min(x + cursor_width, target.width);
    const int y1 = std::min(y + cursor_height, target.height);
    for (int row = y0; row < y1; ++row) {
        // At x = -3 the overlap starts at column 0 and reading starts 3 pixels into each cursor
        // row.
        const uint32_t* src = argb + static_cast<ptrdiff_t>(row - y) * cursor_width + (x0 - x);
        uint8_t* dst = target.data + static_cast<ptrdiff_t>(row) * target.stride + static_cast<ptrdiff_t>(x0) * 4;
        for (int col = x0; col < x1; ++col, ++src, dst += 4) {
            const uint32_t p = *src;
            const uint32_t a = p >> 24;
            if (a == 0) continue;
            // Premultiplied source over the picture: d = s + d * (255 - a) / 255, rounded.
            const uint32_t inv = 255 - a;
            const uint32_t s[3] = {p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF};  // B, G, R
            for (int ch = 0; ch < 3; ++ch) {
                const uint32_t t = dst[ch] * inv + 128;
                // Divides by 255 with shifts: 200 under inv 127 gives t = 25528, plus 99 is 25627,
                // and >> 8 gives 100.
                const uint32_t v = s[ch] + ((t + (t >> 8)) >> 8);
                dst[ch] = static_cast<uint8_t>(v > 255 ? 255 : v);
            }
        }
    }
}

}  // namespace orvel
