// Text that came from outside (an endpoint's error body, a page's console line) on its way into an
// error message or the log: control characters could rewrite the terminal that shows it, and an
// unbounded body would flood it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel {

// `text` (valid UTF-8) with every control character — C0, DEL and the C1 range U+0080…U+009F —
// replaced by a space, cut to at most `max_bytes` bytes on a character boundary; a cut text ends
// in "…" (counted in `max_bytes`).
std::string printable_text(std::string_view text, size_t max_bytes);

}  // namespace orvel
