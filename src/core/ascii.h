// ASCII-only case folding for protocol text (header names, URL schemes, SDP tokens), where the
// locale must play no part. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvel {

inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace orvel
