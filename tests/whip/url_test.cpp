#include <gtest/gtest.h>

#include "webrtc_pub/url.h"
#include "webrtc_pub/whip.h"

namespace {

using namespace orvel::webrtc_pub;

struct ParseCase {
    const char* input;
    const char* normalised;  // nullptr: expected to fail
    const char* reason;      // the parser's reason when failing
};

TEST(Url, ParseAbsoluteNormalisesOrGivesTheParsersReason) {
    const ParseCase cases[] = {
        {"https://live.example.com/whip/abc", "https://live.example.com/whip/abc", nullptr},
        {"HTTPS://Live.Example.COM:443/whip/ABC?token=XyZ", "https://live.example.com/whip/ABC?token=XyZ", nullptr},
        {"http://127.0.0.1:80/a/../b/./c", "http://127.0.0.1/b/c", nullptr},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", nullptr},
        {"  https://h.example/x  ", "https://h.example/x", nullptr},
        {"https://h.example/a b", "https://h.example/a%20b", nullptr},
        {"http://[::1]:9000/w", "http://[::1]:9000/w", nullptr},
        {"live.example.com/whip", nullptr, "Bad scheme"},
        {"", nullptr, "Bad scheme"},
        {"not a url", nullptr, "Bad scheme"},
        {"http://", nullptr, "No host part in the URL"},
        {"https://h.example:99999/", nullptr, "Port number was not a decimal number between 0 and 65535"},
        {"https://h.example/a\x01z", nullptr, "Bad path"},
        {"\x01https://h.example/\x1f", "https://h.example/", nullptr},
    };
    for (const auto& c : cases) {
        auto r = parse_absolute_url(c.input);
        if (c.normalised != nullptr) {
            ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().full_text();
            EXPECT_EQ(*r, c.normalised) << c.input;
        } else {
            ASSERT_FALSE(r.ok()) << c.input << " parsed as " << *r;
            EXPECT_EQ(r.error().full_text(), c.reason) << c.input;
        }
    }
}

struct ResolveCase {
    const char* reference;
    const char* resolved;  // nullptr: expected to fail
};

TEST(Url, NulInsideIsRefusedNotCutShort) {
    using namespace std::string_literals;
    auto parsed = parse_absolute_url("https://h.example/a\0.evil.example/"s);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().full_text(), "Malformed input to a URL function");
    for (std::string ref : {"/r\0x"s, "#\0frag"s, "/a\0"s + "http://evil.example/"s}) {
        auto r = resolve_url_reference("https://h.example/w", ref);
        ASSERT_FALSE(r.ok()) << *r;
        EXPECT_EQ(r.error().full_text(), "Malformed input to a URL function");
    }
}

TEST(Url, ResolveReferenceAgainstTheWhipUrl) {
    const char* base = "https://Ingest.Example.com:8443/live/whip/abc?token=secret#frag";
    const ResolveCase cases[] = {
        {"/resource/1", "https://ingest.example.com:8443/resource/1"},
        {"res/2", "https://ingest.example.com:8443/live/whip/res/2"},
        {"../up", "https://ingest.example.com:8443/live/up"},
        {"./a/./b/../c", "https://ingest.example.com:8443/live/whip/a/c"},
        {"?x=1", "https://ingest.example.com:8443/live/whip/abc?x=1"},
        {"#f2", "https://ingest.example.com:8443/live/whip/abc?token=secret#f2"},
        {"#", "https://ingest.example.com:8443/live/whip/abc?token=secret"},
        {"#ba\x01"
         "d",
         nullptr},
        {"", "https://ingest.example.com:8443/live/whip/abc?token=secret"},
        {"https://other.example/sess/9", "https://other.example/sess/9"},
        {"HTTP://Other.Example:80/sess", "http://other.example/sess"},
        {"//cdn.example/r", "https://cdn.example/r"},
        {"/with space", "https://ingest.example.com:8443/with%20space"},
        {"/tab\there", "https://ingest.example.com:8443/tabhere"},
        {"http://", nullptr},
        {"HTTP:/%7f", nullptr},
        {"https:x", nullptr},
        {"http://[oops/", nullptr},
        {"https://h:70000/", nullptr},
    };
    for (const auto& c : cases) {
        auto r = resolve_url_reference(base, c.reference);
        if (c.resolved != nullptr) {
            ASSERT_TRUE(r.ok()) << c.reference << ": " << r.error().full_text();
            EXPECT_EQ(*r, c.resolved) << c.reference;
        } else {
            ASSERT_FALSE(r.ok()) << c.reference << " resolved to " << *r;
            EXPECT_FALSE(r.error().message().empty());
        }
    }
}

TEST(Url, RedactionKeepsSchemeHostAndPortOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://customer-x.example.com/abc123def/webRTC/publish?token=secret",
         "https://customer-x.example.com:443/\u2026"},
        {"http://127.0.0.1:54321/whip/live-1", "http://127.0.0.1:54321/\u2026"},
        {"https://user:password@Host.Example:8443/p#frag", "https://host.example:8443/\u2026"},
        {"http://[::1]/x", "http://[::1]:80/\u2026"},
        {"https://h.example", "https://h.example:443/\u2026"},
        {"not a url secret", "<invalid URL>"},
        {"", "<invalid URL>"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_url(in), out) << in;
}

TEST(HttpStatusText, NumberAndStandardPhrase) {
    const std::pair<long, const char*> cases[] = {
        {200, "200 OK"},
        {201, "201 Created"},
        {307, "307 Temporary Redirect"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {299, "299"},
        {799, "799"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(http_status_text(code), text);
}

TEST(DecodeHttpBody, CharsetAndInvalidSequences) {
    struct Case {
        std::string body;
        const char* content_type;
        std::string text;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"v=0\r\n", "application/sdp", "v=0\r\n"},
        {"caf\xC3\xA9", "", "caf\xC3\xA9"},
        {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
        {"caf\xE9", "text/plain;charset=\"latin1\"", "caf\xC3\xA9"},
        {"caf\xE9", "text/plain; charset=utf-8", "caf" + fffd},
        {"caf\xE9", "text/plain; charset=no-such-charset", "caf" + fffd},
        {"a\xC3", "application/sdp", "a" + fffd},
        {"a\xE2\x82z", "", "a" + fffd + "z"},
        {"\xF0\x9F\x98\x80!", "", "\xF0\x9F\x98\x80!"},
        {"\xED\xA0\x80", "", fffd + fffd + fffd},  // a UTF-16 surrogate is not UTF-8
        {"\xC0\xAF", "", fffd + fffd},
        {"\xEF\xBB\xBFv=0", "application/sdp", "v=0"},
        {std::string("a\0b", 3), "", std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_http_body(c.body, c.content_type), c.text) << c.content_type << " / " << c.body;
    }
}

}  // namespace
