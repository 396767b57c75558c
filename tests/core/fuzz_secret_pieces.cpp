// Whatever the text and the secret, no piece of the secret of kMinSecretPiece or more bytes (in
// any letter case) survives, and valid UTF-8 stays valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/secret_pieces.h"

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const size_t n = b < 0x80                   ? 1
                         : (b >= 0xC2 && b <= 0xDF) ? 2
                         : (b >= 0xE0 && b <= 0xEF) ? 3
                         : (b >= 0xF0 && b <= 0xF4) ? 4
                                                    : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // First line: the secret; the rest: the text.
    const size_t lf = input.find('\n');
    if (lf == std::string_view::npos) return 0;
    const std::string secret(input.substr(0, lf));
    const std::string_view text = input.substr(lf + 1);
    const std::string out = orvel::without_secret_pieces(text, {secret});
    const std::string low_out = lower(out);
    const std::string low_secret = lower(secret);
    for (size_t at = 0; at + orvel::kMinSecretPiece <= low_secret.size(); ++at) {
        if (low_out.find(low_secret.substr(at, orvel::kMinSecretPiece)) != std::string::npos) std::abort();
    }
    if (valid_utf8(text) && !valid_utf8(out)) std::abort();
    return 0;
}
