// Saves what an X display shows in a rectangle as a PNG: the picture a person sees there, taken
// from the X server itself, so it does not depend on how (or whether) the program inside can
// snapshot its own drawing.
//
// Any thread; opens and closes its own connection to the display. The rectangle is cut to the
// screen. Errors read "screen shot: <what failed>".
#pragma once

#include <string>

#include "core/error.h"

namespace orvel::testing {

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

Status save_screen_png(const std::string& display_name, ScreenRect rect, const std::string& png_path);

}  // namespace orvel::testing
