// The POST's answer body and its Content-Type are outside input: decoding must always yield valid
// UTF-8, and logging the answer's lines must cope with any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/log.h"
#include "webrtc_pub/whip.h"

namespace {

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80                   ? 1
                   : (b >= 0xC2 && b <= 0xDF) ? 2
                   : (b >= 0xE0 && b <= 0xEF) ? 3
                   : (b >= 0xF0 && b <= 0xF4) ? 4
                                              : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        auto b1 = static_cast<unsigned char>(n > 1 ? s[i + 1] : 0);
        if (b == 0xE0 && b1 < 0xA0) return false;
        if (b == 0xED && b1 > 0x9F) return false;
        if (b == 0xF0 && b1 < 0x90) return false;
        if (b == 0xF4 && b1 > 0x8F) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        orvel::log::init_with("off", "never");
        return true;
    }();
    (void)quiet;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // First line: the Content-Type value; the rest: the body.
    size_t lf = input.find('\n');
    std::string_view content_type = lf == std::string_view::npos ? std::string_view() : input.substr(0, lf);
    std::string_view body = lf == std::string_view::npos ? input : input.substr(lf + 1);
    std::string text = orvel::webrtc_pub::decode_http_body(body, content_type);
    if (!valid_utf8(text)) std::abort();
    orvel::webrtc_pub::log_whip_answer("https://h.example/r", text);
    return 0;
}
