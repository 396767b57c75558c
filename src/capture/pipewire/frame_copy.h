// Pictures from a PipeWire screen cast into the capture's own buffers: the byte order the encoder
// reads (B, G, R, X), at the size fixed when the cast started, and the cursor drawn in when the
// compositor sends it apart from the picture.
#pragma once

#include <cstdint>
#include <vector>

namespace orvel::pipewire {

// Byte order of a 32-bit pixel in memory. Alpha, where a format has it, is ignored: a screen is
// opaque.
enum class PixelOrder { Bgrx, Rgbx };

struct PictureView {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes from one row to the next
};

struct PictureTarget {
    uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

// Copies `source` into `target`, turning RGBX into BGRX. A picture of another size than the
// target (the monitor's mode changed during the cast) keeps the target's size: what lies beyond it
// is cut off on the right and at the bottom, and what the picture does not reach is black.
void copy_picture(const PictureView& source, PixelOrder order, const PictureTarget& target);

// A cursor image as the compositor sends it: 32-bit pixels in `order` with premultiplied alpha in
// the fourth byte. Gives premultiplied 0xAARRGGBB words, as the cursor blend takes them.
std::vector<uint32_t> cursor_to_argb(const uint8_t* pixels, int width, int height, int stride, PixelOrder order);

}  // namespace orvel::pipewire
