// A Location answer is outside input: resolving it against the whip URL must give an error or an
// absolute URL that parses again to itself, and the redacted form must never show more than
// scheme, host and port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/url.h"
#include "webrtc_pub/whip.h"

namespace {

constexpr std::string_view kBases[] = {
    "https://ingest.example.com/live/whip/abc?token=secret",
    "http://127.0.0.1:8080/whip",
    "https://[2001:db8::1]:8443/a/b/c/",
    "http://Host.Example",
};

void check_redacted(const std::string& redacted) {
    if (redacted == "<invalid URL>") return;
    // scheme "://" authority "/…" and nothing after it
    size_t sep = redacted.find("://");
    if (sep == std::string::npos) std::abort();
    size_t path = redacted.find('/', sep + 3);
    if (path == std::string::npos || redacted.substr(path) != "/\u2026") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string base;
    std::string_view reference;
    if (data[0] & 0x80) {
        // The base comes from the input too: everything up to the first LF.
        size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) return 0;
        base = std::string(rest.substr(0, lf));
        reference = rest.substr(lf + 1);
        auto parsed = orvel::net::parse_absolute_url(base);
        if (!parsed.ok()) {
            if (parsed.error().message().empty()) std::abort();
            return 0;
        }
        base = *parsed;
    } else {
        base = std::string(kBases[data[0] % std::size(kBases)]);
        reference = rest;
    }

    check_redacted(orvel::net::redact_url(reference));
    auto resolved = orvel::net::resolve_url_reference(base, reference);
    if (!resolved.ok()) {
        if (resolved.error().message().empty()) std::abort();
        return 0;
    }
    auto again = orvel::net::parse_absolute_url(*resolved);
    if (!again.ok()) std::abort();
    if (*again != *resolved) std::abort();
    check_redacted(orvel::net::redact_url(*resolved));
    return 0;
}
