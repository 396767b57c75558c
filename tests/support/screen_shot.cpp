/*
 * Copies a rectangle of the root window from the X server, unpacks each pixel into packed 8-bit
 * RGB by the image's channel masks and has gdk-pixbuf encode the buffer. The X image and
 * connection are released before encoding starts. Each failure closes what was opened so far and
 * comes back as an Error.
 */
#include "support/screen_shot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace orvel::testing {
namespace {

// The colour of one channel (given by its mask in the visual) scaled to 8 bits.
uint8_t channel(unsigned long pixel, unsigned long mask) {
    // With no bit set the loop below would have nothing to stop at, and max would be a zero
    // divisor.
    if (mask == 0) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const unsigned long max = mask >> shift;
    // Mask 0xF800 gives shift 11 and max 31, so a field of 16 becomes 16 * 255 / 31 = 131 and a
    // full field 255.
    return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

// Xlib defines Status as a macro, hence the full name.
Result<void> save_screen_png(const std::string& display_name, ScreenRect rect, const std::string& png_path) {
    Display* dpy = XOpenDisplay(display_name.c_str());
    if (!dpy) return Error("screen shot: cannot open display " + display_name);
    const int screen = DefaultScreen(dpy);
    const int x = std::max(rect.x, 0);
    const int y = std::max(rect.y, 0);
    const int right = std::min(rect.x + rect.width, DisplayWidth(dpy, screen));
    const int bottom = std::min(rect.y + rect.height, DisplayHeight(dpy, screen));
    // A rectangle at x -10, 50 wide, is cut to 0..40; one without width or height also ends here.
    if (right <= x || bottom <= y) {
        XCloseDisplay(dpy);
        return Error("screen shot: the rectangle lies outside the screen");
    }
    const int w = right - x;
    const int h = bottom - y;
    XImage* img = XGetImage(dpy, RootWindow(dpy, screen), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            AllPlanes, ZPixmap);
    if (!img) {
        XCloseDisplay(dpy);
        return Error("screen shot: XGetImage failed");
    }
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (int py = 0; py < h; ++py) {
        for (int px = 0; px < w; ++px) {
            const unsigned long pixel = XGetPixel(img, px, py);
            uint8_t* out = &rgb[(static_cast<size_t>(py) * w + px) * 3];
            out[0] = channel(pixel, img->red_mask);
            out[1] = channel(pixel, img->green_mask);
            out[2] = channel(pixel, img->blue_mask);
        }
    }
    XDestroyImage(img);
    XCloseDisplay(dpy);

    // The pixbuf borrows the bytes of rgb and gets no destroy callback, so rgb must outlive it.
    // Rows have no padding, hence the stride of w * 3.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, w, h, w * 3, nullptr, nullptr);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, png_path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        const std::string why = error ? error->message : "unknown error";
        g_clear_error(&error);
        return Error("screen shot: cannot write " + png_path + ": " + why);
    }
    return {};
}

}  // namespace orvel::testing
