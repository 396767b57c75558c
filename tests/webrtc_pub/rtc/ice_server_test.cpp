#include "webrtc_pub/rtc/ice_server.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace orvel::rtc;

TEST(IceServersJson, TheBrowserFormAndWhatItRefuses) {
    struct Case {
        const char* name;
        std::string json;
        std::vector<IceServer> servers;  // when `error` is empty
        std::string error;
    };
    const Case cases[] = {
        {"empty list", "[]", {}, ""},
        {"STUN as one string", R"([{"urls": "stun:stun.example.org"}])", {{{"stun:stun.example.org"}, "", ""}}, ""},
        {"TURN with a list of URLs and a password credential",
         R"([{"urls": ["turn:t.example.org?transport=udp", "turns:t.example.org:443?transport=tcp"],
              "username": "u", "credential": "p", "credentialType": "password"}])",
         {{{"turn:t.example.org?transport=udp", "turns:t.example.org:443?transport=tcp"}, "u", "p"}},
         ""},
        {"two entries keep their order",
         R"([{"urls": "stun:a.example:19302"}, {"urls": "turn:b.example", "username": "u", "credential": "p"}])",
         {{{"stun:a.example:19302"}, "", ""}, {{"turn:b.example"}, "u", "p"}},
         ""},
        {"not JSON", "[{", {}, "!"},
        {"an object, not a list", R"({"urls": "stun:a"})", {}, "not a JSON array of ICE servers"},
        {"entry not an object", R"(["stun:a"])", {}, "entry 1: not an object"},
        {"urls missing", R"([{"username": "u"}])", {}, "entry 1: urls is missing"},
        {"urls empty", R"([{"urls": []}])", {}, "entry 1: urls is neither a string nor a list of strings"},
        {"urls a number", R"([{"urls": 5}])", {}, "entry 1: urls is neither a string nor a list of strings"},
        {"a URL not a string", R"([{"urls": ["stun:a", 5]}])", {}, "entry 1: urls holds something other than a string"},
        {"username a number",
         R"([{"urls": "turn:a", "username": 1, "credential": "p"}])",
         {},
         "entry 1: username is not a string"},
        {"oauth credential",
         R"([{"urls": "turn:a", "username": "u", "credential": "p", "credentialType": "oauth"}])",
         {},
         "entry 1: credentialType must be \"password\""},
        {"TURN without its credential names no secret",
         R"([{"urls": "stun:a"}, {"urls": "turn:b", "username": "u"}])",
         {},
         "entry 2, URL 1: a TURN server needs a username and a credential"},
        {"another scheme", R"([{"urls": "http://a"}])", {}, "entry 1, URL 1: not a STUN or TURN URL"},
        {"stuns", R"([{"urls": "stuns:a"}])", {}, "entry 1, URL 1: stuns: is not supported"},
        {"STUN without host", R"([{"urls": "stun:"}])", {}, "entry 1, URL 1: not a valid STUN URL"},
        {"TURN with a strange transport",
         R"([{"urls": "turn:a?transport=sctp", "username": "u", "credential": "p"}])",
         {},
         "entry 1, URL 1: transport must be udp or tcp"},
        {"credentials pasted into the URL are not echoed",
         R"([{"urls": "turn:user:s3cret@a", "username": "u", "credential": "p"}])",
         {},
         "entry 1, URL 1: bad TURN port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ice_servers_from_json(c.json);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().full_text();
            EXPECT_EQ(r.value(), c.servers);
        } else if (c.error == "!") {
            EXPECT_FALSE(r.ok());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().full_text(), c.error);
            EXPECT_EQ(r.error().full_text().find("s3cret"), std::string::npos);
        }
    }
}

TEST(TurnForWebrtcbin, CredentialsAreEscapedAndDefaultsFilledIn) {
    struct Case {
        const char* url;
        const char* user;
        const char* credential;
        const char* out;  // or the error text, after "!"
    };
    const Case cases[] = {
        {"turn:turn.example.org", "u", "p", "turn://u:p@turn.example.org:3478"},
        {"turns:turn.example.org", "u", "p", "turns://u:p@turn.example.org:5349"},
        {"turn:Turn.Example.org:3479?transport=udp", "u", "p", "turn://u:p@turn.example.org:3479"},
        {"turn:10.0.0.1?transport=tcp", "u", "p", "turn://u:p@10.0.0.1:3478?transport=tcp"},
        {"TURNS:[2001:db8::1]:443?transport=tcp", "u", "p", "turns://u:p@[2001:db8::1]:443?transport=tcp"},
        {"turn:t.example", "user@example.org", "p:a/s@s w%",
         "turn://user%40example.org:p%3Aa%2Fs%40s%20w%25@t.example:3478"},
        {"turn:t.example", "1700000000:alice", "b64+/=", "turn://1700000000%3Aalice:b64%2B%2F%3D@t.example:3478"},
        {"turn:t.example", "", "p", "!a TURN server needs a username and a credential"},
        {"turn:t.example", "u", "", "!a TURN server needs a username and a credential"},
        {"stun:t.example", "u", "p", "!not a TURN URL"},
        {"turn:", "u", "p", "!bad TURN host"},
        {"turn:t.example:0", "u", "p", "!bad TURN port"},
        {"turn:t.example:65536", "u", "p", "!bad TURN port"},
        {"turn:t.example:", "u", "p", "!bad TURN port"},
        {"turn:[::1", "u", "p", "!bad TURN host"},
        {"turn:t.example?transport=tls", "u", "p", "!transport must be udp or tcp"},
        {"turn:t.ex ample", "u", "p", "!bad TURN host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = turn_for_webrtcbin(c.url, c.user, c.credential);
        if (c.out[0] == '!') {
            ASSERT_FALSE(r.ok()) << r.value();
            EXPECT_EQ(r.error().full_text(), std::string(c.out + 1));
        } else {
            ASSERT_TRUE(r.ok()) << r.error().full_text();
            EXPECT_EQ(r.value(), c.out);
        }
    }
}

}  // namespace
