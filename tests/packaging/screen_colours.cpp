/*
 * Opens its own connection to the named X server, copies a rectangle of the root window and counts
 * the distinct pixel values in it. A display that cannot be opened or an image that cannot be
 * fetched counts as 0.
 */
#include "packaging/screen_colours.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <set>

namespace orvel::testing {

size_t colours_in(const std::string& display_name, int x, int y, int w, int h) {
    Display* d = XOpenDisplay(display_name.c_str());
    if (!d) return 0;
    std::set<unsigned long> colours;
    if (XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, w, h, AllPlanes, ZPixmap)) {
        for (int py = 0; py < h; py += 2) {
            for (int px = 0; px < w; px += 2) colours.insert(XGetPixel(image, px, py));
        }
        XDestroyImage(image);
    }
    XCloseDisplay(d);
    return colours.size();
}

}  // namespace orvel::testing
