#include "net/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "core/ascii.h"

namespace orvel::net {
namespace {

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
    CurlText host;
    if (curl_url_get(u, CURLUPART_HOST, &host.p, 0) == CURLUE_OK && host.p != nullptr) {
        const std::string lower = ascii_lower(host.p);
        if (lower != host.p) {
            if (CURLUcode rc = curl_url_set(u, CURLUPART_HOST, lower.c_str(), 0); rc != CURLUE_OK) {
                return url_error(rc);
            }
        }
    }
    CurlText full;
    if (CURLUcode rc = curl_url_get(u, CURLUPART_URL, &full.p, CURLU_NO_DEFAULT_PORT); rc != CURLUE_OK) {
        return url_error(rc);
    }
    return std::string(full.p);
}

Result<Url> parse_into_handle(std::string_view text) {
    Url u(curl_url());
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
    CurlText scheme;
    CurlText host;
    CurlText port;
    if (curl_url_get(u->get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
        curl_url_get(u->get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK) {
        return "<invalid URL>";
    }
    std::string out = std::string(scheme.p) + "://";
    out += ascii_lower(host.p);
    if (curl_url_get(u->get(), CURLUPART_PORT, &port.p, CURLU_DEFAULT_PORT) == CURLUE_OK && port.p != nullptr) {
        out += ':';
        out += port.p;
    }
    out += "/\u2026";
    return out;
}

Result<Url> parse_url(std::string_view text) {
    init_curl_once();
    Url url(curl_url());
    if (!url) return Error("out of memory");
    // libcurl reads C strings: a NUL inside would cut the address short.
    if (text.find('\0') != std::string_view::npos) return url_error(CURLUE_MALFORMED_INPUT);
    const std::string terminated(text);
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, terminated.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        return url_error(rc);
    }
    return url;
}

UrlParts url_parts(CURLU* url) {
    UrlParts parts;
    const std::pair<CURLUPart, std::string*> wanted[] = {{CURLUPART_SCHEME, &parts.scheme},
                                                         {CURLUPART_HOST, &parts.host},
                                                         {CURLUPART_PORT, &parts.port},
                                                         {CURLUPART_PATH, &parts.path},
                                                         {CURLUPART_QUERY, &parts.query}};
    for (const auto& [part, out] : wanted) {
        CurlText text;
        const unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
        if (curl_url_get(url, part, &text.p, flags) == CURLUE_OK && text.p != nullptr) {
            // Path and query keep their letter case: callers look for them in texts as written.
            const bool keeps_case = part == CURLUPART_PATH || part == CURLUPART_QUERY;
            *out = keeps_case ? std::string(text.p) : ascii_lower(text.p);
        }
    }
    return parts;
}

UrlParts url_parts(std::string_view text) {
    auto url = parse_url(text);
    if (!url.ok()) return {};
    return url_parts(url->get());
}

bool is_loopback_host(std::string_view host) {
    const std::string lower = ascii_lower(host);
    if (lower == "localhost") return true;
    if (lower.size() > 2 && lower.front() == '[' && lower.back() == ']') {
        std::string inner = lower.substr(1, lower.size() - 2);
        inner = inner.substr(0, inner.find('%'));  // a zone id names the interface, not the address
        in6_addr v6{};
        if (::inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
        // ::ffff:127.x.y.z is the IPv4 loopback reached over an IPv6 socket.
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, lower.c_str(), &v4) != 1) return false;
    return (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace orvel::net
