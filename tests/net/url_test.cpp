#include <gtest/gtest.h>

#include <string>

#include "net/url.h"

namespace {

using namespace orvel::net;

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
    for (const std::string& ref : {"/r\0x"s, "#\0frag"s, "/a\0"s + "http://evil.example/"s}) {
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

TEST(Url, PartsInLowerCaseExceptPathAndQuery) {
    struct Case {
        const char* url;
        UrlParts parts;
    };
    const Case cases[] = {
        {"HTTPS://Live.Example/Whip/ABC?Token=XyZ", {"https", "live.example", "443", "/Whip/ABC", "Token=XyZ"}},
        {"http://[::1]:9000/w", {"http", "[::1]", "9000", "/w", ""}},
        {"http://127.0.0.1", {"http", "127.0.0.1", "80", "/", ""}},
        // Any scheme parses; the caller decides which it takes.
        {"ftp://files.example/x", {"ftp", "files.example", "21", "/x", ""}},
        {"not a url", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        const UrlParts got = url_parts(std::string_view(c.url));
        EXPECT_EQ(got.scheme, c.parts.scheme) << c.url;
        EXPECT_EQ(got.host, c.parts.host) << c.url;
        EXPECT_EQ(got.port, c.parts.port) << c.url;
        EXPECT_EQ(got.path, c.parts.path) << c.url;
        EXPECT_EQ(got.query, c.parts.query) << c.url;
    }
}

TEST(Url, ParseKeepsTheHandleOrGivesTheParsersReason) {
    auto parsed = parse_url("https://h.example:8443/x");
    ASSERT_TRUE(parsed.ok()) << parsed.error().full_text();
    EXPECT_EQ(url_parts(parsed->get()).port, "8443");

    using namespace std::string_literals;
    auto nul = parse_url("https://h.example/a\0.evil.example/"s);
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().message(), "Malformed input to a URL function");
    auto blank = parse_url("  https://h.example/");
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error().message(), "Bad scheme");
}

// Plain http is allowed to this machine only, so a name that merely looks like a loopback address
// must not count.
TEST(Url, LoopbackHostIsThisMachineOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true},
        {"LocalHost", true},
        {"127.0.0.1", true},
        {"127.255.3.9", true},
        {"[::1]", true},
        {"[::1%25lo]", true},
        {"[::ffff:127.0.0.2]", true},
        {"127.evil.example", false},
        {"localhost.evil.example", false},
        {"128.0.0.1", false},
        {"[::2]", false},
        {"[::ffff:10.0.0.1]", false},
        {"::1", false},  // the parser always writes IPv6 in brackets
        {"", false},
    };
    for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

}  // namespace
