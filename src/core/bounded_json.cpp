#include "core/bounded_json.h"

#include <fmt/format.h>

namespace orvel {

size_t json_nesting_depth(std::string_view text, size_t stop_after) {
    size_t depth = 0;
    size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    if (deepest > stop_after) return deepest;
                }
                break;
            case ']':
            case '}':
                // Unbalanced closers are the parser's to report.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return deepest;
}

Result<nlohmann::json> parse_bounded_json(std::string_view text, const JsonLimits& limits) {
    if (text.size() > limits.max_bytes) {
        return Error(fmt::format("JSON text too large ({} bytes, at most {})", text.size(), limits.max_bytes));
    }
    if (json_nesting_depth(text, limits.max_depth) > limits.max_depth) {
        return Error(fmt::format("JSON nested too deeply (more than {} levels)", limits.max_depth));
    }
    // The parser's own message quotes what it last read, and the text may be a secret (a TURN
    // password, a session token): the error says only where the text stops being JSON.
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        return Error(fmt::format("not valid JSON at byte {}", e.byte));
    } catch (const nlohmann::json::exception&) {
        return Error("not valid JSON: a number out of range");
    }
}

}  // namespace orvel
