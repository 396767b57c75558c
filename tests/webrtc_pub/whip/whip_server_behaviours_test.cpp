// What WHIP servers in the wild do, each against the in-process test server, and what the client
// makes of it: bearer tokens, ICE servers in Link headers, redirects to other nodes, ETag and
// trickle PATCH.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/http_test_server.h"
#include "webrtc_pub/whip.h"

namespace {

using namespace orvel::webrtc_pub;
using orvel::rtc::IceServer;
using orvel::testing::http_response;
using orvel::testing::HttpTestServer;
using orvel::testing::ReceivedRequest;
namespace log = orvel::log;

// Far shorter than a real offer, which is enough because the test node never parses the body; the
// tests only check that it arrives unchanged.
constexpr const char* kOffer = "v=0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
constexpr const char* kAnswer = "v=0\r\ns=answer\r\nt=0 0\r\n";
// Distinctive enough that finding it in a log record or an error text can only mean the token
// leaked.
constexpr const char* kToken = "tok_9aQ2xLm7Zp3W";

// One ingest node's rules.
struct Rules {
    bool require_token = false;      // 401 without "Authorization: Bearer <kToken>"
    std::vector<std::string> links;  // Link headers of the 201
    std::string etag;                // ETag of the 201
    std::string redirect;            // when set, the POST is answered with this Location
    // Used only when redirect is set.
    std::string redirect_status = "307 Temporary Redirect";
    // PATCH and DELETE get their status whatever path they are sent to, so a test has to check the
    // target itself.
    std::string patch_status = "204 No Content";
    std::string delete_status = "200 OK";
};

// Turns the rules into a responder. The order of the checks matters: the token comes before
// everything else, so it guards PATCH and DELETE too, and these two are answered before the
// redirect, which therefore applies to the POST alone.
HttpTestServer::Responder node(Rules rules) {
    // The rules are captured by value because the server calls the responder long after node() has
    // returned.
    return [rules](const ReceivedRequest& r) {
        if (rules.require_token && r.header("authorization") != std::string("Bearer ") + kToken) {
            return http_response("401 Unauthorized", {"Content-Type: text/plain"}, "token required");
        }
        if (r.method == "PATCH") return http_response(rules.patch_status, {}, "");
        if (r.method == "DELETE") return http_response(rules.delete_status, {}, "");
        if (!rules.redirect.empty()) return http_response(rules.redirect_status, {"Location: " + rules.redirect}, "");
        // The Location is a bare path, so the client has to resolve it against the URL of the node
        // that answered, which after a redirect is not the one it first called.
        std::vector<std::string> headers = {"Content-Type: application/sdp", "Location: /resource/1"};
        if (!rules.etag.empty()) headers.push_back("ETag: " + rules.etag);
        for (const auto& link : rules.links) headers.push_back("Link: " + link);
        return http_response("201 Created", headers, kAnswer);
    };
}

WhipPostOptions with_token() {
    WhipPostOptions o;
    o.bearer_token = kToken;
    return o;
}

// Follows one token through a session: refused without it, accepted with it, sent again on the
// DELETE, and held back from another server.
TEST(WhipServers, BearerTokenRequired) {
    HttpTestServer server(node({.require_token = true}));
    auto without = whip_post_offer(server.url("/whip"), kOffer);
    ASSERT_FALSE(without.ok());
    EXPECT_EQ(without.error().full_text(), "WHIP POST offer status 401 Unauthorized: token required");

    // Opened after the refused POST, so that only the requests carrying the token are examined for
    // leaks.
    log::Capture logs;
    auto with = whip_post_offer(server.url("/whip"), kOffer, with_token());
    ASSERT_TRUE(with.ok()) << with.error().full_text();
    EXPECT_EQ(with->resource_url, server.url("/resource/1"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // A header that was not sent reads as an empty string, which is how the tests here check for
    // its absence.
    EXPECT_EQ(requests[0].header("authorization"), "");
    EXPECT_EQ(requests[1].header("authorization"), std::string("Bearer ") + kToken);
    for (const auto& record : logs.records()) EXPECT_EQ(record.message.find(kToken), std::string::npos);

    // The DELETE carries it too, to the same origin only.
    WhipDeleteOptions del;
    // The token is paired with the URL it was given for. The origin of that URL, compared with the
    // origin of the request, decides whether the token is sent.
    del.auth = {kToken, server.url("/whip")};
    ASSERT_TRUE(whip_delete(with->resource_url, del).ok());
    EXPECT_EQ(server.requests().back().method, "DELETE");
    EXPECT_EQ(server.requests().back().header("authorization"), std::string("Bearer ") + kToken);
    // A second server on the same machine differs only in its port, and that is enough to make it
    // another origin.
    HttpTestServer elsewhere(node({}));
    ASSERT_TRUE(whip_delete(elsewhere.url("/resource/1"), del).ok());
    EXPECT_EQ(elsewhere.requests().at(0).header("authorization"), "");
}

// Error texts quote the response body, so a server that repeats the token could carry it into
// logs. The client puts an ellipsis in its place and leaves the words around it readable.
TEST(WhipServers, TokenEchoedInAnErrorBodyIsHidden) {
    HttpTestServer server(http_response("403 Forbidden", {}, std::string("token ") + kToken + " is revoked"));
    auto r = whip_post_offer(server.url("/whip"), kOffer, with_token());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full_text(), "WHIP POST offer status 403 Forbidden: token \u2026 is revoked");
}

// Each row gives the Link headers of the 201 and the servers expected from them. The URI keeps its
// port and transport query, and a STUN entry has empty user name and credential.
TEST(WhipServers, LinkIceServers) {
    struct Case {
        const char* name;
        std::vector<std::string> links;
        std::vector<IceServer> servers;
        std::string warning;  // a log line expected, when set
    };
    // In the last row the first link lacks its opening bracket. It is dropped with one warning,
    // and the valid link after it is still used, so one bad header does not cost the others.
    const Case cases[] = {
        {"STUN only",
         {R"(<stun:stun.example.net:3478>; rel="ice-server")"},
         {{{"stun:stun.example.net:3478"}, "", ""}},
         ""},
        {"TURN over UDP",
         {R"(<turn:turn.example.net?transport=udp>; rel="ice-server"; username="u1"; credential="cred-secret-1"; )"
          R"(credential-type="password")"},
         {{{"turn:turn.example.net?transport=udp"}, "u1", "cred-secret-1"}},
         ""},
        {"TURN over TCP",
         {R"(<turn:turn.example.net:443?transport=tcp>; rel="ice-server"; username="u2"; credential="cred-secret-2")"},
         {{{"turn:turn.example.net:443?transport=tcp"}, "u2", "cred-secret-2"}},
         ""},
        {"malformed Link ignored with a log line",
         {R"(turn:turn.example.net; rel="ice-server"; username="u3"; credential="cred-secret-3")",
          R"(<stun:stun.example.net>; rel="ice-server")"},
         {{{"stun:stun.example.net"}, "", ""}},
         "[OrvelStream] WHIP answer: malformed Link header (a link must start with <)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture logs;
        HttpTestServer server(node({.links = c.links}));
        auto r = whip_post_offer(server.url("/whip"), kOffer);
        ASSERT_TRUE(r.ok()) << r.error().full_text();
        EXPECT_EQ(r->ice_servers, c.servers);
        if (!c.warning.empty()) {
            EXPECT_EQ(logs.count(c.warning), 1u);
        }
        // All credentials in the table share this beginning, so one search covers each row. That
        // includes the malformed link, whose text the warning must not quote.
        for (const auto& record : logs.records()) {
            EXPECT_EQ(record.message.find("cred-secret"), std::string::npos) << record.message;
        }
    }
}

// With a 307 the method and body must be repeated unchanged at the new node. The token is the
// exception: it goes to the first node only.
TEST(WhipServers, RedirectToAnotherNode) {
    // Built first because its URL is part of the rules of the node that redirects to it.
    HttpTestServer second(node({.etag = "\"n2\""}));
    HttpTestServer first(node({.redirect = second.url("/node2/whip")}));
    log::Capture logs;
    auto r = whip_post_offer(first.url("/whip"), kOffer, with_token());
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    // The second node answered with a relative Location, so the resource lives there and not on
    // the node first called.
    EXPECT_EQ(r->resource_url, second.url("/resource/1"));
    EXPECT_EQ(r->etag, "\"n2\"");
    const auto there = second.requests();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].method, "POST");
    EXPECT_EQ(there[0].target, "/node2/whip");
    EXPECT_EQ(there[0].body, kOffer);
    EXPECT_EQ(there[0].header("content-type"), "application/sdp");
    EXPECT_EQ(there[0].header("authorization"), "") << "the token stays with the origin it was given for";
    EXPECT_EQ(first.requests().at(0).header("authorization"), std::string("Bearer ") + kToken);
    // The redirect is logged with host and port only; the path may hold a stream key and is
    // replaced by an ellipsis.
    EXPECT_EQ(logs.count("[OrvelStream] WHIP POST redirected (307 Temporary Redirect) to http://127.0.0.1:" +
                         std::to_string(second.port()) + "/\u2026"),
              1u);
}

TEST(WhipServers, AChainThatLeftItsOriginNeverCarriesTheTokenAgain) {
    // A sends the POST on to B, whose answer puts the session resource back on A, at a path of
    // B's choosing: neither the PATCH nor the DELETE that follow may carry A's token there.
    std::string a_url;
    // The two servers need each other's address. This one takes a_url by reference, so the string
    // can be filled in once the other server exists, but before the first request arrives.
    HttpTestServer b([&](const ReceivedRequest&) {
        return http_response("201 Created", {"Location: " + a_url + "/admin/delete-everything"}, kAnswer);
    });
    HttpTestServer a(node({.redirect = b.url("/whip")}));
    a_url = a.url("");
    auto r = whip_post_offer(a.url("/whip"), kOffer, with_token());
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    EXPECT_EQ(r->resource_url, a.url("/admin/delete-everything"));
    // Comparing origins would not be enough here, as the resource is back on the token's own
    // origin. The flag remembers that the chain went elsewhere, and the caller has to pass this
    // auth on to the PATCH and the DELETE.
    EXPECT_TRUE(r->auth.left_origin);
    WhipPatchOptions patch;
    patch.auth = r->auth;
    ASSERT_TRUE(whip_patch_candidates(r->resource_url, "a=end-of-candidates\r\n", patch).ok());
    WhipDeleteOptions del;
    del.auth = r->auth;
    ASSERT_TRUE(whip_delete(r->resource_url, del).ok());
    const auto at_a = a.requests();
    ASSERT_EQ(at_a.size(), 3u);
    EXPECT_EQ(at_a[0].header("authorization"), std::string("Bearer ") + kToken) << "the POST to its own origin";
    // Index 0 is the POST, 1 the PATCH and 2 the DELETE, in the order they were sent.
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(at_a[i].target, "/admin/delete-everything");
        EXPECT_EQ(at_a[i].header("authorization"), "") << at_a[i].method;
    }
    EXPECT_EQ(b.requests().at(0).header("authorization"), "");

    // A chain that stays at home carries it on every request.
    HttpTestServer home(node({}));
    auto same = whip_post_offer(home.url("/whip"), kOffer, with_token());
    ASSERT_TRUE(same.ok()) << same.error().full_text();
    EXPECT_FALSE(same->auth.left_origin);
    // Both option objects are used again, so their auth has to be replaced, or the left_origin of
    // the first chain would still hold the token back.
    patch.auth = same->auth;
    del.auth = same->auth;
    ASSERT_TRUE(whip_patch_candidates(same->resource_url, "a=end-of-candidates\r\n", patch).ok());
    ASSERT_TRUE(whip_delete(same->resource_url, del).ok());
    for (const auto& request : home.requests()) {
        EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kToken) << request.method;
    }
    // The loop above would also pass on an empty list; the count makes sure that POST, PATCH and
    // DELETE were all seen.
    EXPECT_EQ(home.requests().size(), 3u);
}

// Bounds what one answer can cause. Of 1000 links 8 are dealt with, and the remaining 1000 - 8 =
// 992 are summed up in a single line. The second row shows that malformed links use up the limit
// too, though none of them yields a server.
TEST(WhipServers, AThousandAnnouncedServersMakeAFewLinesAndEightServers) {
    const struct {
        const char* what;
        std::string link;
        size_t used;
        std::vector<std::string> lines;  // each expected once
    } cases[] = {
        {"usable ones",
         R"(<turn:127.0.0.1:5000?transport=tcp>; rel="ice-server"; username="u"; credential="cred-secret")",
         8,
         {"[OrvelStream] WHIP answer announces 992 more ICE servers; the first 8 are used"}},
        {"malformed ones",
         R"(turn:127.0.0.1; rel="ice-server")",
         0,
         {"[OrvelStream] WHIP answer: 992 more ice-server links left out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpTestServer server(node({.links = std::vector<std::string>(1000, c.link)}));
        log::Capture logs;
        auto r = whip_post_offer(server.url("/whip"), kOffer);
        ASSERT_TRUE(r.ok()) << r.error().full_text();
        EXPECT_EQ(r->ice_servers.size(), c.used);
        for (const auto& line : c.lines) EXPECT_EQ(logs.count(line), 1u) << line;
        // Counts records of every kind, so a line for each link would fail here.
        EXPECT_LE(logs.records().size(), 10u);
        for (const auto& record : logs.records()) EXPECT_EQ(record.message.find("cred-secret"), std::string::npos);
    }
}

TEST(WhipServers, RedirectsThatAreNotFollowed) {
    // Named as the destination by two of the cases; it must end the test without a single request.
    HttpTestServer target(node({}));
    struct Case {
        const char* name;
        Rules rules;
        std::string error;
    };
    // Two kinds of refusal. A destination that is not allowed fails with its address, the scheme's
    // default port filled in (80 for http, 21 for ftp) and the path hidden. A 301 or 303 is
    // reported as a plain status error, whose text ends after the colon because the body is empty.
    const Case cases[] = {
        {"308 to http on another machine",
         {.redirect = "http://192.0.2.10/whip/secret-key", .redirect_status = "308 Permanent Redirect"},
         "WHIP POST offer failed: redirect to http://192.0.2.10:80/\u2026 refused: only https, or http on this "
         "machine"},
        {"another 3xx stays an error",
         {.redirect = target.url("/whip"), .redirect_status = "301 Moved Permanently"},
         "WHIP POST offer status 301 Moved Permanently: "},
        {"303 too",
         {.redirect = target.url("/whip"), .redirect_status = "303 See Other"},
         "WHIP POST offer status 303 See Other: "},
        {"to a scheme other than http(s)",
         {.redirect = "ftp://127.0.0.1/whip"},
         "WHIP POST offer failed: redirect to ftp://127.0.0.1:21/\u2026 refused: only https, or http on this "
         "machine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server(node(c.rules));
        auto r = whip_post_offer(server.url("/whip"), kOffer);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().full_text(), c.error);
    }
    EXPECT_TRUE(target.requests().empty());

    // A node that sends the offer round in circles: three hops are followed, not a fourth.
    HttpTestServer circle(node({.redirect = "/whip"}));
    auto r = whip_post_offer(circle.url("/whip"), kOffer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full_text(), "WHIP POST offer failed: more than 3 redirects");
    EXPECT_EQ(circle.requests().size(), 4u);
}

// For a DELETE a redirect counts as any other non-success status: it is logged once, the call
// still returns ok, and the other server is never contacted.
TEST(WhipServers, DeleteRedirectIsNotFollowed) {
    HttpTestServer other(node({}));
    HttpTestServer server([&](const ReceivedRequest&) {
        return http_response("307 Temporary Redirect", {"Location: " + other.url("/resource/1")}, "");
    });
    log::Capture logs;
    ASSERT_TRUE(whip_delete(server.url("/resource/1")).ok());
    EXPECT_EQ(logs.count("WHIP DELETE non-success status 307 Temporary Redirect"), 1u);
    EXPECT_TRUE(other.requests().empty());
}

TEST(WhipServers, TricklePatch) {
    struct Case {
        const char* name;
        std::string status;
        std::optional<PatchOutcome> outcome;  // none: an error
        std::string error;
    };
    // A 405 or 501 means that the server does not do trickle, which the caller receives as an
    // outcome and not as an error. A 412 is an error, because the session tag no longer matches.
    const Case cases[] = {
        {"accepted", "204 No Content", PatchOutcome::Accepted, ""},
        {"405 refused", "405 Method Not Allowed", PatchOutcome::NotSupported, ""},
        {"501 refused", "501 Not Implemented", PatchOutcome::NotSupported, ""},
        {"a stale ETag", "412 Precondition Failed", std::nullopt, "WHIP PATCH status 412 Precondition Failed"},
    };
    // A fragment with one relay candidate. It has to reach the server byte for byte, as the body
    // check in the loop shows.
    const std::string fragment =
        "a=ice-ufrag:u\r\na=ice-pwd:p\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"
        "a=candidate:3 1 UDP 33562623 198.51.100.4 61000 typ relay raddr 0.0.0.0 rport 0\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server(node({.etag = "\"e1\"", .patch_status = c.status}));
        auto answer = whip_post_offer(server.url("/whip"), kOffer, with_token());
        ASSERT_TRUE(answer.ok()) << answer.error().full_text();
        EXPECT_EQ(answer->etag, "\"e1\"");
        WhipPatchOptions options;
        options.etag = answer->etag;
        // Built by hand from the token and the POST URL, where the redirect test passes on the
        // auth that came with the answer.
        options.auth = {kToken, server.url("/whip")};
        auto r = whip_patch_candidates(answer->resource_url, fragment, options);
        if (c.outcome) {
            ASSERT_TRUE(r.ok()) << r.error().full_text();
            EXPECT_EQ(r.value(), *c.outcome);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().full_text(), c.error);
        }
        const auto patch = server.requests().back();
        EXPECT_EQ(patch.method, "PATCH");
        EXPECT_EQ(patch.target, "/resource/1");
        EXPECT_EQ(patch.header("content-type"), "application/trickle-ice-sdpfrag");
        // The quotation marks belong to the ETag, so the value goes back exactly as it was
        // received.
        EXPECT_EQ(patch.header("if-match"), "\"e1\"");
        EXPECT_EQ(patch.header("authorization"), std::string("Bearer ") + kToken);
        EXPECT_EQ(patch.body, fragment);
    }
    // Without an ETag there is no If-Match; a cancelled PATCH gives up.
    HttpTestServer server(node({}));
    std::atomic<bool> cancel{true};
    WhipPatchOptions options;
    // The options hold only a pointer, so the flag must outlive the calls. It is already true for
    // the first PATCH, and clearing it later takes effect without touching the options again.
    options.cancel = &cancel;
    auto r = whip_patch_candidates(server.url("/resource/1"), fragment, options);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().full_text().starts_with("WHIP PATCH failed: ")) << r.error().full_text();
    cancel = false;
    ASSERT_TRUE(whip_patch_candidates(server.url("/resource/1"), fragment, options).ok());
    // The last request is the PATCH sent after the flag was cleared.
    EXPECT_EQ(server.requests().back().header("if-match"), "");
}

}  // namespace
