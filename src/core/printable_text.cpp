/*
 * Makes outside text fit for a log line in one pass over its UTF-8 characters, noting where each
 * one starts in the result, so that a later cut never splits one.
 */
#include "core/printable_text.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace orvel {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

size_t sequence_length(unsigned char lead) {
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

}  // namespace

std::string printable_text(std::string_view text, size_t max_bytes) {
    std::string clean;
    clean.reserve(text.size());
    std::vector<size_t> boundaries;  // where each character of `clean` starts
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Clamped to the bytes left, so a sequence broken off at the end is not read past it.
        const size_t len = std::min(sequence_length(lead), text.size() - i);
        const bool c0_or_del = lead < 0x20 || lead == 0x7F;
        // U+0080 to U+009F are encoded as C2 80 to C2 9F; both bytes become one space.
        const bool c1 = len == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        boundaries.push_back(clean.size());
        if (c0_or_del || c1) {
            clean += ' ';
        } else {
            clean.append(text.substr(i, len));
        }
        i += len;
    }
    if (clean.size() <= max_bytes) return clean;
    if (max_bytes < kEllipsis.size()) return {};
    // The longest run of whole characters that leaves room for the mark.
    const size_t room = max_bytes - kEllipsis.size();
    // With max_bytes 10 and twelve ASCII letters, room is 7: the last start not above 7 is 7, so
    // seven letters and the three-byte mark remain. The first start is 0, so std::prev always has
    // an element.
    auto cut = std::upper_bound(boundaries.begin(), boundaries.end(), room);
    clean.resize(*std::prev(cut));
    clean += kEllipsis;
    return clean;
}

}  // namespace orvel
