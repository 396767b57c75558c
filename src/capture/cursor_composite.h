// The cursor drawn into a captured picture, for the sources that get it apart from the screen: the
// X server (XFixes hands out the cursor image) and the portal's screen cast when the compositor
// sends the cursor as metadata.
//
//   BgrxPicture picture{data, width, height, stride};
//   composite_cursor(picture, argb, cursor_width, cursor_height, x - hot_x, y - hot_y);
//
// A pure function over the caller's memory; any thread. No allocation: it runs on every picture.
#pragma once

#include <cstdint>

namespace orvel {

// A picture being written: B, G, R, X bytes per pixel, rows `stride` bytes apart.
struct BgrxPicture {
    uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

// Blends a premultiplied ARGB image (0xAARRGGBB words, row after row) over `target` with its
// top-left corner at (x, y) in picture coordinates; the parts outside the picture are clipped.
void composite_cursor(const BgrxPicture& target, const uint32_t* argb, int cursor_width, int cursor_height, int x,
                      int y);

}  // namespace orvel
