// The STUN server address rewritten into the form webrtcbin parses, or refused.
#include "webrtc_pub/rtc/stun_url.h"

#include <gtest/gtest.h>

namespace orvel::rtc {
namespace {

TEST(StunForWebrtcbin, RewritesStunUrlsAndRefusesEverythingElse) {
    struct Case {
        const char* url;
        const char* want;  // "" when refused
    };
    // Accepted rows come out with two slashes and an explicit port, so a missing port becomes 3478
    // and 00080 becomes 80. Ports 0 and 65536 sit just outside the accepted range, whose top,
    // 65535, has its own row. An IPv6 host keeps its brackets, which set its own colons apart from
    // the one before the port.
    const Case cases[] = {
        {"stun:stun.example.org:3478", "stun://stun.example.org:3478"},
        {"stun:stun.example.org", "stun://stun.example.org:3478"},  // the default port
        {"stun://192.0.2.10:19302", "stun://192.0.2.10:19302"},
        {"stun:[2001:db8::1]:3478", "stun://[2001:db8::1]:3478"},
        {"stun:[2001:db8::1]", "stun://[2001:db8::1]:3478"},
        {"stun:host:65535", "stun://host:65535"},
        {"stun:host:00080", "stun://host:80"},
        {"stun:", ""},
        {"stun:host:", ""},
        {"stun::3478", ""},
        {"stun:host:0", ""},
        {"stun:host:65536", ""},
        {"stun:host:123456", ""},
        {"stun:host:34x", ""},
        {"stun:[2001:db8::1", ""},
        {"stun:[2001:db8::1]x", ""},
        {"stun:not a host:3478", ""},
        {"stun:user@host:3478", ""},
        {"stun:host/path:3478", ""},
        {"http://stun.example.org:3478", ""},
        {"turn:turn.example.org:3478", ""},
        {"stun.example.org:3478", ""},
        {"", ""},
    };
    // A mismatch doesn't stop the loop, and the streamed URL tells which row failed, as they all
    // share this line.
    for (const auto& c : cases) EXPECT_EQ(stun_for_webrtcbin(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace orvel::rtc
