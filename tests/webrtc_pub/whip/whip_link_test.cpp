/*
 * Checks the two steps that lead from WHIP Link headers to the ICE servers a client uses. First
 * the raw header values are turned into servers, with texts saying what was ignored; then
 * announced servers are filtered by how far in their hosts lie compared with the WHIP address, by
 * port and by number. The tables compare whole lists, so order and exact wording count. Name
 * lookup is passed in as a function, which lets the second step run on a fixed table of names. The
 * credential "secret-pass" is planted in refused entries to catch a reason text that repeats it.
 */
#include "webrtc_pub/whip_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/address_class.h"
#include "webrtc_pub/whip_policy.h"

namespace {

using orvel::rtc::IceServer;
using orvel::webrtc_pub::ice_servers_from_links;

TEST(WhipLinkHeaders, IceServersAndWhatIsLeftOut) {
    struct Case {
        const char* name;
        std::vector<std::string> values;
        std::vector<IceServer> servers;
        // Exact reason texts, in the order they arise. A link with another relation is not an
        // error and leaves no entry here: the rel="next" row expects an empty list.
        std::vector<std::string> ignored;
    };
    // Two rows hide a parsing rule. rel is a list of words, so rel="x ice-server" still counts as
    // an ICE server. Inside quotes a comma does not end the link and a backslash escapes the next
    // character, so the header text a\"b,c must come out as the five characters a"b,c.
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
        // Several refused rows carry this credential, one of them in a header that cannot be
        // parsed at all, so a reason that quoted its input would fail here.
        for (const auto& why : found.ignored) EXPECT_EQ(why.find("secret-pass"), std::string::npos);
    }
}

}  // namespace

namespace {

using orvel::net::AddressClass;
using orvel::webrtc_pub::kMaxAnnouncedIceServers;
using orvel::webrtc_pub::usable_announced_servers;

// Names as a table resolves them: "*.public.test" on the internet, "*.lan.test" in a private
// network, "*.here.test" on this machine, anything else not at all.
std::vector<std::vector<AddressClass>> table_resolver(const std::vector<std::string>& hosts) {
    // One row for each host, in the order asked, so that row i answers hosts[i].
    std::vector<std::vector<AddressClass>> rows;
    for (const auto& h : hosts) {
        if (auto literal = orvel::net::host_address_class(h)) {
            rows.push_back({*literal});
        } else if (h.ends_with(".public.test")) {
            rows.push_back({AddressClass::Public});
        } else if (h.ends_with(".lan.test")) {
            rows.push_back({AddressClass::Private});
        } else if (h.ends_with(".here.test")) {
            // Two addresses with the public one first: a check that looked only at the first would
            // accept the name. The table below expects a.here.test to be refused for the loopback
            // one.
            rows.push_back({AddressClass::Public, AddressClass::Loopback});
        } else {
            // An unknown name still gets its row, left empty; skipping it would shift the answers
            // of the hosts after it.
            rows.push_back({});
        }
    }
    return rows;
}

IceServer stun(const std::string& url) { return {{url}, "", ""}; }
// The credential is the marker that the loops below search for in the reason texts.
IceServer turn(const std::string& url) { return {{url}, "u", "secret-pass"}; }

TEST(WhipLinkHeaders, AnnouncedServersGoNoFurtherInThanTheWhipAddressNorToSystemPorts) {
    // "ice-server <url> left out: a WHIP address on <from> cannot send the client to <to>"
    auto beyond = [](const std::string& url, const std::string& from, const std::string& to) {
        return "ice-server " + url + " left out: a WHIP address on " + from + " cannot send the client to " + to;
    };
    const std::string internet = "the public internet";
    const std::string lan = "a private network";
    const std::string here = "this machine";
    struct Case {
        const char* name;
        // No value means the class of the WHIP address is not known; the row for it expects the
        // same limit as Public, the strictest one.
        std::optional<AddressClass> whip;
        std::vector<IceServer> announced;
        std::vector<IceServer> used;
        std::vector<std::string> left_out;
    };
    const Case cases[] = {
        {"a public WHIP address: public servers only",
         AddressClass::Public,
         {turn("turn:127.0.0.1:5000?transport=tcp"), turn("turn:10.1.2.3"), stun("stun:[fe80::1]"),
          stun("stun:169.254.169.254"), turn("turn:relay.public.test:443?transport=tcp"), stun("stun:localhost"),
          stun("stun:198.51.100.9")},
         {turn("turn:relay.public.test:443?transport=tcp"), stun("stun:198.51.100.9")},
         {beyond("turn:127.0.0.1:5000?transport=tcp", internet, here), beyond("turn:10.1.2.3", internet, lan),
          beyond("stun:[fe80::1]", internet, lan), beyond("stun:169.254.169.254", internet, lan),
          beyond("stun:localhost", internet, here)}},
        {"names judged by what they resolve to",
         AddressClass::Public,
         {stun("stun:a.here.test"), stun("stun:b.lan.test"), stun("stun:gone.test"), stun("stun:c.public.test")},
         {stun("stun:c.public.test")},
         {beyond("stun:a.here.test", internet, here), beyond("stun:b.lan.test", internet, lan),
          "ice-server stun:gone.test left out: its host does not resolve"}},
        {"a WHIP address in a private network: its network too, not this machine",
         AddressClass::Private,
         {turn("turn:10.1.2.3"), stun("stun:b.lan.test"), stun("stun:127.0.0.1")},
         {turn("turn:10.1.2.3"), stun("stun:b.lan.test")},
         {beyond("stun:127.0.0.1", lan, here)}},
        {"a WHIP address on this machine: any host",
         AddressClass::Loopback,
         {stun("stun:127.0.0.1:3478"), turn("turn:10.1.2.3"), stun("stun:gone.test")},
         {stun("stun:127.0.0.1:3478"), turn("turn:10.1.2.3"), stun("stun:gone.test")},
         {}},
        {"an unknown WHIP class counts as public",
         std::nullopt,
         {stun("stun:10.0.0.1")},
         {},
         {beyond("stun:10.0.0.1", internet, lan)}},
        {"ports of system services, but DNS, HTTP and HTTPS",
         AddressClass::Loopback,
         {turn("turn:198.51.100.9:22?transport=tcp"), turn("turn:198.51.100.9:53"),
          turn("turn:198.51.100.9:80?transport=tcp"), turn("turn:198.51.100.9:443?transport=tcp"),
          stun("stun:198.51.100.9:1023"), stun("stun:198.51.100.9:1024"), turn("turns:198.51.100.9")},
         {turn("turn:198.51.100.9:53"), turn("turn:198.51.100.9:80?transport=tcp"),
          turn("turn:198.51.100.9:443?transport=tcp"), stun("stun:198.51.100.9:1024"), turn("turns:198.51.100.9")},
         {"ice-server turn:198.51.100.9:22?transport=tcp left out: port 22 is a system service's",
          "ice-server stun:198.51.100.9:1023 left out: port 1023 is a system service's"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = usable_announced_servers(c.announced, c.whip, table_resolver);
        EXPECT_EQ(r.used, c.used);
        // Reasons follow the announced order, also when used servers stand between the refused
        // ones.
        EXPECT_EQ(r.left_out, c.left_out);
        // The longest row announces seven servers, so the cap on their number plays no part in
        // this table.
        EXPECT_EQ(r.beyond_limit, 0u);
        for (const auto& why : r.left_out) EXPECT_EQ(why.find("secret-pass"), std::string::npos);
    }
}

// The cap has to be applied before the lookup: a server that announces a thousand names must not
// make the client resolve a thousand names.
TEST(WhipLinkHeaders, AtMostEightAnnouncedServersAreUsedAndOnlyTheirNamesLookedUp) {
    std::vector<IceServer> many;
    // Every name is different and resolves to a public address, so the cap is the one thing that
    // can drop an entry.
    for (int i = 0; i < 1000; ++i) many.push_back(turn("turn:r" + std::to_string(i) + ".public.test"));
    // Adds up hosts, not calls, so the total is the same whether the names are looked up in one
    // batch or one at a time.
    size_t looked_up = 0;
    const auto r = usable_announced_servers(many, AddressClass::Public, [&](const std::vector<std::string>& hosts) {
        looked_up += hosts.size();
        return table_resolver(hosts);
    });
    EXPECT_EQ(r.used.size(), kMaxAnnouncedIceServers);
    EXPECT_EQ(r.used.front(), many.front());
    // Servers past the cap are only counted: with a cap of eight that is 992, and left_out stays
    // empty instead of gaining 992 texts.
    EXPECT_EQ(r.beyond_limit, 1000 - kMaxAnnouncedIceServers);
    EXPECT_TRUE(r.left_out.empty());
    EXPECT_EQ(looked_up, kMaxAnnouncedIceServers);
}

}  // namespace
