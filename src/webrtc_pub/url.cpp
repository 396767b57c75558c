#include "webrtc_pub/url.h"

#include <curl/curl.h>

#include <memory>

namespace orvel::webrtc_pub {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlString {
    char* p = nullptr;
    ~CurlString() { curl_free(p); }
};

Error url_error(CURLUcode code) { return Error(curl_url_strerror(code)); }

// Browsers and most HTTP stacks forgive a few things in URL text that libcurl's parser refuses:
// surrounding blanks, embedded tabs and line breaks (dropped) and inner spaces (percent-encoded).
// Doing the same here keeps a sloppy but unambiguous address working.
std::string tidy(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
        char c = text[i];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c == ' ') {
            out += "%20";
        } else {
            out += c;
        }
    }
    return out;
}

// Serialises the handle's URL with the host in lower case and without a default port.
Result<std::string> serialise(CURLU* u) {
    CurlString host;
    if (curl_url_get(u, CURLUPART_HOST, &host.p, 0) == CURLUE_OK && host.p != nullptr) {
        std::string lower(host.p);
        bool changed = false;
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
                changed = true;
            }
        }
        if (changed) {
            if (CURLUcode rc = curl_url_set(u, CURLUPART_HOST, lower.c_str(), 0); rc != CURLUE_OK) {
                return url_error(rc);
            }
        }
    }
    CurlString full;
    if (CURLUcode rc = curl_url_get(u, CURLUPART_URL, &full.p, CURLU_NO_DEFAULT_PORT); rc != CURLUE_OK) {
        return url_error(rc);
    }
    return std::string(full.p);
}

Result<UrlHandle> parse_into_handle(std::string_view text) {
    UrlHandle u(curl_url());
    if (!u) return Error("out of memory");
    std::string tidied = tidy(text);
    // libcurl reads C strings: a NUL inside would silently cut the URL short.
    if (tidied.find('\0') != std::string::npos) return url_error(CURLUE_MALFORMED_INPUT);
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, tidied.c_str(), 0); rc != CURLUE_OK) {
        return url_error(rc);
    }
    return u;
}

}  // namespace

Result<std::string> parse_absolute_url(std::string_view text) {
    auto u = parse_into_handle(text);
    if (!u.ok()) return std::move(u).error();
    return serialise(u->get());
}

Result<std::string> resolve_url_reference(std::string_view base, std::string_view reference) {
    auto u = parse_into_handle(base);
    if (!u.ok()) return std::move(u).error();
    std::string ref = tidy(reference);
    if (ref.find('\0') != std::string::npos) return url_error(CURLUE_MALFORMED_INPUT);
    // An empty reference means the base itself and a fragment-only one the base with that
    // fragment; libcurl's resolver would drop the last path segment and the query in both cases.
    if (ref.empty() || ref.front() == '#') {
        if (CURLUcode rc = curl_url_set(u->get(), CURLUPART_FRAGMENT, nullptr, 0); rc != CURLUE_OK) {
            return url_error(rc);
        }
        auto without_fragment = serialise(u->get());
        // A lone "#" is dropped, as the parser itself does with an empty fragment.
        if (!without_fragment.ok() || ref.size() <= 1) return without_fragment;
        return parse_absolute_url(*without_fragment + ref);
    }
    if (CURLUcode rc = curl_url_set(u->get(), CURLUPART_URL, ref.c_str(), 0); rc != CURLUE_OK) {
        return url_error(rc);
    }
    // The resolver accepts a scheme without an authority ("http:/x" gives "http:///"): what comes
    // out must be an absolute URL in its own right.
    auto resolved = serialise(u->get());
    if (!resolved.ok()) return resolved;
    return parse_absolute_url(*resolved);
}

std::string redact_url(std::string_view url) {
    auto u = parse_into_handle(url);
    if (!u.ok()) return "<invalid URL>";
    CurlString scheme;
    CurlString host;
    CurlString port;
    if (curl_url_get(u->get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
        curl_url_get(u->get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK) {
        return "<invalid URL>";
    }
    std::string out = std::string(scheme.p) + "://";
    for (const char* c = host.p; *c != '\0'; ++c) {
        out += (*c >= 'A' && *c <= 'Z') ? static_cast<char>(*c - 'A' + 'a') : *c;
    }
    if (curl_url_get(u->get(), CURLUPART_PORT, &port.p, CURLU_DEFAULT_PORT) == CURLUE_OK && port.p != nullptr) {
        out += ':';
        out += port.p;
    }
    out += "/\u2026";
    return out;
}

}  // namespace orvel::webrtc_pub
