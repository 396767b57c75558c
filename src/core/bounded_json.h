// JSON from outside the program (page messages, downloaded manifests) is parsed with limits: a
// text too large or nested too deeply is refused before the parser builds anything, because a deep
// enough value would overflow the stack of any recursive walk over it later.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace orvel {

struct JsonLimits {
    size_t max_bytes = 1 << 20;  // 1 MiB
    size_t max_depth = 64;       // arrays and objects inside each other
};

// The parsed value, or an error: "JSON text too large (N bytes, at most M)", "JSON nested too
// deeply (more than M levels)", "not valid JSON at byte N" (where the parser stopped, counted from
// 1) or "not valid JSON: a number out of range". Never the parser's own message: it quotes the
// text, which may hold a secret.
Result<nlohmann::json> parse_bounded_json(std::string_view text, const JsonLimits& limits = {});

// The deepest nesting of arrays and objects in `text`, counting brackets outside strings; stops
// counting once `stop_after` is passed. Exposed for tests.
size_t json_nesting_depth(std::string_view text, size_t stop_after);

}  // namespace orvel
