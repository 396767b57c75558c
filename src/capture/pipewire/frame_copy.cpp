/*
 * Converts 32-bit pictures and cursor images row by row, stepping by each side's stride so that
 * padding at the end of a row is never taken for pixels.
 */
#include "capture/pipewire/frame_copy.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace orvel::pipewire {

void copy_picture(const PictureView& source, PixelOrder order, const PictureTarget& target) {
    // The part both pictures share: a 1920x1080 source in a 1280x1440 target copies 1280x1080 and
    // leaves 360 rows to blacken. A negative source size counts as 0.
    const int w = std::clamp(source.width, 0, target.width);
    const int h = std::clamp(source.height, 0, target.height);
    const size_t row_bytes = static_cast<size_t>(w) * 4;
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = source.data + static_cast<std::ptrdiff_t>(y) * source.stride;
        uint8_t* dst = target.data + static_cast<std::ptrdiff_t>(y) * target.stride;
        if (order == PixelOrder::Bgrx) {
            // The fourth byte comes along as it is here, while the RGBX branch sets it to 0xFF.
            std::memcpy(dst, src, row_bytes);
        } else {
            for (int x = 0; x < w; ++x) {
                dst[4 * x + 0] = src[4 * x + 2];
                dst[4 * x + 1] = src[4 * x + 1];
                dst[4 * x + 2] = src[4 * x + 0];
                dst[4 * x + 3] = 0xFF;
            }
        }
        // Without this and the rows cleared below, whatever the target held before would show
        // beside a smaller picture.
        if (w < target.width) std::memset(dst + row_bytes, 0, static_cast<size_t>(target.width - w) * 4);
    }
    for (int y = h; y < target.height; ++y) {
        std::memset(target.data + static_cast<std::ptrdiff_t>(y) * target.stride, 0,
                    static_cast<size_t>(target.width) * 4);
    }
}

std::vector<uint32_t> cursor_to_argb(const uint8_t* pixels, int width, int height, int stride, PixelOrder order) {
    // A negative width or height counts as 0 and gives an empty image, and the loops below then
    // write nothing.
    std::vector<uint32_t> out(static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(height, 0)));
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = row + 4 * x;
            const uint32_t a = p[3];
            uint32_t r = order == PixelOrder::Rgbx ? p[0] : p[2];
            uint32_t g = p[1];
            uint32_t b = order == PixelOrder::Rgbx ? p[2] : p[0];
            // A colour above its alpha is not premultiplied; the blend would overflow on it.
            r = std::min(r, a);
            g = std::min(g, a);
            b = std::min(b, a);
            // Output rows lie exactly `width` words apart, without the source's padding, which is
            // the layout composite_cursor steps through.
            out[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    return out;
}

}  // namespace orvel::pipewire
