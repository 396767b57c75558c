// The WHIP client's request rules as tables: where a connection may go, where the token may go,
// which redirects are followed.
#include "webrtc_pub/whip_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace orvel::webrtc_pub;
using orvel::Status;

// Short names for the classes, from the outermost to the innermost. A limit admits its own class
// and those further out.
constexpr auto Public = AddressClass::Public;
constexpr auto Private = AddressClass::Private;
constexpr auto Loopback = AddressClass::Loopback;

// Turns success into an empty string, so one comparison checks both the outcome and the exact
// wording, and "" in a table means allowed.
std::string text_of(const Status& s) { return s.ok() ? "" : s.error().full_text(); }

TEST(WhipPolicy, AConnectionGoesNoFurtherInThanTheWhipAddress) {
    const struct {
        // The innermost class a connection may reach; without a value this rule refuses nothing.
        std::optional<AddressClass> limit;
        // Set when the request carries a token over http. It adds a second rule that admits only
        // Loopback peers, and both rules must pass: {Loopback, true, Public} is within the limit
        // but fails for the token, while {Public, true, Loopback} satisfies the token rule and
        // fails for the limit.
        bool token_over_plain_http;
        AddressClass peer;
        std::string error;
    } rows[] = {
        {std::nullopt, false, Loopback, ""},  // the first POST: nothing known yet
        {std::nullopt, false, Public, ""},
        {Public, false, Public, ""},
        {Public, false, Private, "a WHIP address on the public internet cannot send the client to a private network"},
        {Public, false, Loopback, "a WHIP address on the public internet cannot send the client to this machine"},
        {Private, false, Private, ""},
        {Private, false, Public, ""},
        {Private, false, Loopback, "a WHIP address on a private network cannot send the client to this machine"},
        {Loopback, false, Loopback, ""},
        {Loopback, false, Public, ""},
        // A token over plain http only to this machine, whatever the limit.
        {std::nullopt, true, Loopback, ""},
        {std::nullopt, true, Private, "a bearer token goes only over https or to this machine"},
        {Loopback, true, Public, "a bearer token goes only over https or to this machine"},
        {Public, true, Loopback, "a WHIP address on the public internet cannot send the client to this machine"},
    };
    // In a failure message -1 stands for no limit; the other numbers are the enum values.
    for (const auto& r : rows) {
        EXPECT_EQ(text_of(connection_allowed(ConnectRules{r.limit, r.token_over_plain_http}, r.peer)), r.error)
            << (r.limit ? static_cast<int>(*r.limit) : -1) << " " << r.token_over_plain_http << " "
            << static_cast<int>(r.peer);
    }
}

TEST(WhipPolicy, TheTokenStaysWithItsOriginAndAChainThatLeftItNeverCarriesItAgain) {
    const std::string whip = "https://ingest.example:8443/whip/live";
    const struct {
        const char* what;
        // The token, the URL whose origin it belongs to, and a flag that a redirect chain has left
        // that origin. The flag stays false where a row omits it; once true it withholds the token
        // even from a URL of the same origin.
        WhipAuth auth;
        std::string url;
        bool carries;
    } rows[] = {
        {"same origin", {"tok", whip}, "https://ingest.example:8443/resource/1", true},
        {"same origin, host in another case", {"tok", whip}, "https://INGEST.example:8443/r", true},
        {"another port", {"tok", whip}, "https://ingest.example/resource/1", false},
        {"another scheme", {"tok", whip}, "http://ingest.example:8443/resource/1", false},
        {"another host", {"tok", whip}, "https://node2.ingest.example:8443/resource/1", false},
        {"no token", {"", whip}, "https://ingest.example:8443/resource/1", false},
        {"the chain left the origin, this one points back",
         {"tok", whip, true},
         "https://ingest.example:8443/admin",
         false},
        {"not a URL", {"tok", whip}, "ingest.example:8443/r", false},
    };
    for (const auto& r : rows) EXPECT_EQ(r.auth.token_for(r.url).has_value(), r.carries) << r.what;

    // What a request with the token may connect to.
    EXPECT_FALSE(connect_rules("https://a.example/w", std::string("tok"), Public).token_over_plain_http);
    // The flag needs both a token and an http URL. It does not refuse by itself:
    // connection_allowed applies it once the peer's class is known.
    EXPECT_TRUE(connect_rules("http://a.example/w", std::string("tok"), Public).token_over_plain_http);
    EXPECT_FALSE(connect_rules("http://a.example/w", std::nullopt, Public).token_over_plain_http);
    // The limit is handed through unchanged as most_private, with or without a token.
    EXPECT_EQ(connect_rules("http://a.example/w", std::nullopt, Private).most_private, Private);
}

// An https target is accepted from either scheme. An http target needs a start that is http too
// and a host on this machine, for which localhost counts as well as 127.0.0.1.
TEST(WhipPolicy, RedirectsByScheme) {
    const struct {
        const char* from;
        const char* to;
        bool allowed;
    } rows[] = {
        {"https://a.example/w", "https://b.example/w", true},
        {"http://127.0.0.1:8080/w", "https://b.example/w", true},
        {"http://127.0.0.1:8080/w", "http://127.0.0.1:9090/w", true},
        {"http://127.0.0.1:8080/w", "http://localhost:9090/w", true},
        {"https://a.example/w", "http://127.0.0.1:9090/w", false},  // never down from https
        {"http://a.example/w", "http://b.example/w", false},
        {"http://127.0.0.1/w", "ftp://127.0.0.1/w", false},
    };
    for (const auto& r : rows) {
        // Each refusal has the same text, also for a scheme such as ftp that is neither http nor
        // https.
        EXPECT_EQ(text_of(redirect_scheme_allowed(r.from, r.to)),
                  r.allowed ? "" : "only https, or http on this machine")
            << r.from << " -> " << r.to;
    }
}

TEST(WhipPolicy, AResourceIsJudgedByEveryAddressItsHostHas) {
    EXPECT_TRUE(resource_allowed(Public, {Public, Public}).ok());
    // One address too far in is enough to refuse the resource, even beside a public one, since a
    // later request could connect to either.
    EXPECT_EQ(text_of(resource_allowed(Public, {Public, Loopback})),
              "a WHIP address on the public internet cannot send the client to this machine");
    EXPECT_TRUE(resource_allowed(Private, {}).ok()) << "a name that does not resolve now is judged by each request";
    // Without a limit even a loopback address passes, as in connection_allowed.
    EXPECT_TRUE(resource_allowed(std::nullopt, {Loopback}).ok());
}

// The host comes back in lower case and keeps the brackets of an IPv6 address. Without a port in
// the URL, stun and turn give 3478 and turns gives 5349.
TEST(WhipPolicy, TheHostAndPortAnIceServerIsReachedAt) {
    const struct {
        const char* url;
        // No value means the URL yields no address at all; the port in that row is then not
        // compared. Port 99999 is such a case: it exceeds 65535 and must not wrap round to 34463.
        std::optional<std::string> host;
        unsigned port;
    } rows[] = {
        {"stun:stun.example.net", "stun.example.net", 3478},
        {"stun:192.0.2.1:19302", "192.0.2.1", 19302},
        {"turn:127.0.0.1:5000?transport=tcp", "127.0.0.1", 5000},
        {"turn:Turn.Example.net", "turn.example.net", 3478},
        {"turns:t.example.net", "t.example.net", 5349},
        {"TURN:[::1]:443?transport=tcp", "[::1]", 443},
        {"stun:[fe80::1]", "[fe80::1]", 3478},
        {"turn:t.example.net:99999", std::nullopt, 0},
        {"https://t.example.net", std::nullopt, 0},
        {"stun:", std::nullopt, 0},
    };
    for (const auto& r : rows) {
        const auto address = ice_server_address(r.url);
        // Stops the test on a mismatch, so past the next line both optionals hold a value and can
        // be dereferenced.
        ASSERT_EQ(address.has_value(), r.host.has_value()) << r.url;
        if (!address) continue;
        EXPECT_EQ(address->host, *r.host) << r.url;
        EXPECT_EQ(address->port, r.port) << r.url;
    }
}

}  // namespace
