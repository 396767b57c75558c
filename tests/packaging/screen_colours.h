// What the X server shows, for tests that wait for a window to draw.
#pragma once

#include <cstddef>
#include <string>

namespace orvel::testing {

// How many colours the screen shows in this rectangle (every second pixel sampled): a page that
// has drawn its text shows many, an empty window one or two.
size_t colours_in(const std::string& display_name, int x, int y, int w, int h);

}  // namespace orvel::testing
