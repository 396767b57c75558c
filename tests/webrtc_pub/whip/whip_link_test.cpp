#include "webrtc_pub/whip_link.h"

#include <gtest/gtest.h>

namespace {

using orvel::rtc::IceServer;
using orvel::webrtc_pub::ice_servers_from_links;

TEST(WhipLinkHeaders, IceServersAndWhatIsLeftOut) {
    struct Case {
        const char* name;
        std::vector<std::string> values;
        std::vector<IceServer> servers;
        std::vector<std::string> ignored;
    };
    const Case cases[] = {
        {"no Link header", {}, {}, {}},
        {"STUN", {R"(<stun:stun.example.net>; rel="ice-server")"}, {{{"stun:stun.example.net"}, "", ""}}, {}},
        {"TURN over UDP with its credential",
         {R"(<turn:turn.example.net?transport=udp>; rel="ice-server"; username="user"; credential="pass"; )"
          R"(credential-type="password")"},
         {{{"turn:turn.example.net?transport=udp"}, "user", "pass"}},
         {}},
        {"TURN over TCP, unquoted values, names in any case",
         {R"(<turn:turn.example.net:3478?transport=tcp>;REL=ice-server;Username=u;Credential=p)"},
         {{{"turn:turn.example.net:3478?transport=tcp"}, "u", "p"}},
         {}},
        {"turns, quoted credential with an escaped quote and a comma",
         {R"(<turns:t.example.net:443?transport=tcp>; rel="ice-server"; username="u"; credential="a\"b,c")"},
         {{{"turns:t.example.net:443?transport=tcp"}, "u", "a\"b,c"}},
         {}},
        {"several links in one header, other relations skipped",
         {R"(<https://example.net/x>; rel="next", <stun:a.example>; rel="ice-server", <stun:b.example>; rel="x ice-server")"},
         {{{"stun:a.example"}, "", ""}, {{"stun:b.example"}, "", ""}},
         {}},
        {"several headers in order",
         {R"(<stun:a.example>; rel="ice-server")",
          R"(<turn:b.example>; rel="ice-server"; username="u"; credential="p")"},
         {{{"stun:a.example"}, "", ""}, {{"turn:b.example"}, "u", "p"}},
         {}},
        {"a malformed header is ignored, the links before it and other headers stay",
         {R"(<stun:a.example>; rel="ice-server", stun:b.example; rel="ice-server")",
          R"(<stun:c.example>; rel="ice-server")"},
         {{{"stun:a.example"}, "", ""}, {{"stun:c.example"}, "", ""}},
         {"malformed Link header (a link must start with <)"}},
        {"no closing bracket",
         {R"(<turn:a.example; rel="ice-server"; username="u"; credential="secret-pass")"},
         {},
         {"malformed Link header (no closing >)"}},
        {"an unterminated quote",
         {R"(<stun:a.example>; rel="ice-server)"},
         {},
         {"malformed Link header (a parameter value that is neither a token nor quoted)"}},
        {"parameters without ;",
         {R"(<stun:a.example> rel="ice-server")"},
         {},
         {"malformed Link header (parameters must be separated by ;)"}},
        {"TURN without a credential",
         {R"(<turn:a.example>; rel="ice-server"; username="u")"},
         {},
         {"ice-server link ignored: a TURN server needs a username and a credential"}},
        {"an OAuth credential",
         {R"(<turn:a.example>; rel="ice-server"; username="u"; credential="secret-pass"; credential-type="oauth")"},
         {},
         {"ice-server link ignored: credential-type is not \"password\""}},
        {"another scheme",
         {R"(<https://a.example>; rel="ice-server")"},
         {},
         {"ice-server link ignored: not a STUN or TURN URL"}},
        {"a bad transport",
         {R"(<turn:a.example?transport=tls>; rel="ice-server"; username="u"; credential="secret-pass")"},
         {},
         {"ice-server link ignored: transport must be udp or tcp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = ice_servers_from_links(c.values);
        EXPECT_EQ(found.servers, c.servers);
        EXPECT_EQ(found.ignored, c.ignored);
        for (const auto& why : found.ignored) EXPECT_EQ(why.find("secret-pass"), std::string::npos);
    }
}

}  // namespace
