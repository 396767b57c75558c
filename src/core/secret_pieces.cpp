#include "core/secret_pieces.h"

#include "core/ascii.h"

#include <unordered_set>

namespace orvel {
namespace {

constexpr std::string_view kHidden = "\u2026";

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// One pass: every window of the text found among the secrets' windows is hidden.
std::string hide_pieces(std::string_view text, const std::unordered_set<std::string_view>& windows) {
    const std::string lower = ascii_lower(text);
    std::vector<bool> hidden(text.size(), false);
    bool any = false;
    for (size_t at = 0; at + kMinSecretPiece <= text.size(); ++at) {
        if (windows.count(std::string_view(lower).substr(at, kMinSecretPiece)) == 0) continue;
        for (size_t i = at; i < at + kMinSecretPiece; ++i) hidden[i] = true;
        any = true;
    }
    if (!any) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (!hidden[i]) {
            out += text[i++];
            continue;
        }
        // A hidden run, widened to whole characters on both sides.
        if (continuation_byte(text[i])) {
            while (!out.empty() && continuation_byte(out.back())) out.pop_back();
            if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0xC0) out.pop_back();
        }
        while (i < text.size() && (hidden[i] || continuation_byte(text[i]))) ++i;
        out += kHidden;
    }
    return out;
}

}  // namespace

std::string without_secret_pieces(std::string_view text, const std::vector<std::string>& secrets) {
    std::vector<std::string> lowered;
    for (const auto& secret : secrets) {
        if (secret.size() >= kMinSecretPiece) lowered.push_back(ascii_lower(secret));
    }
    std::unordered_set<std::string_view> windows;
    for (const auto& secret : lowered) {
        for (size_t at = 0; at + kMinSecretPiece <= secret.size(); ++at) {
            windows.insert(std::string_view(secret).substr(at, kMinSecretPiece));
        }
    }
    std::string out(text);
    if (windows.empty()) return out;
    // Hiding joins what stood around a run; should the join form a new piece of a secret (one that
    // holds the mark itself), the next pass hides it. Each pass that hides anything shortens the
    // text, so this ends.
    while (true) {
        std::string next = hide_pieces(out, windows);
        if (next == out) return out;
        out = std::move(next);
    }
}

}  // namespace orvel
