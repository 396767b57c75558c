/*
 * Checks the WHIP client from the outside: whip_post_offer and whip_delete run against local test
 * servers that send a scripted raw response and record what they were asked. The tests then
 * compare three things: the result or its error text, the request as it arrived, and the log
 * records. Errors have two layers, a fixed message() and a cause() with the detail, which
 * full_text() joins with a colon. A token in the URL runs through many of the tests, since it has
 * to reach the server but must not show up in errors or logs. check_resource_url and
 * log_whip_answer are called directly, without a server.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/http_test_server.h"
#include "support/tls_test_server.h"
#include "webrtc_pub/whip.h"

namespace {

using namespace orvel::webrtc_pub;
using orvel::testing::http_response;
using orvel::testing::HttpTestServer;
namespace log = orvel::log;
using orvel::Status;

// The smallest offer the tests need: one audio section. The client is expected to send it on byte
// for byte, so its content has no bearing on the outcomes.
constexpr const char* kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "a=rtpmap:111 opus/48000/2\r\n";
constexpr const char* kAnswer = "v=0\r\no=- 9 2 IN IP4 203.0.113.5\r\ns=-\r\nt=0 0\r\n";
// The query is part of the request target the server must see, while "secret-token" is the text
// that error checks search for.
constexpr const char* kWhipPath = "/live/whip/abc?token=secret-token";

std::string fill(std::string text, const HttpTestServer& server) {
    const std::string key = "{base}";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key)) {
        text.replace(at, key.size(), server.url(""));
    }
    return text;
}

// Pins down the order of the checks as well as the texts: status first, then presence of a
// Location, then its bytes, then the URL. The 404 row carries an invalid Location byte and must
// still report the status.
TEST(WhipPost, ResponsesAndTheirOutcomes) {
    struct PostCase {
        const char* name;
        std::string response;
        std::string resource;  // expected resource URL; "{base}" is http://127.0.0.1:<port>
        std::string error;     // expected full error text when non-empty
        // Rows that leave this out expect kAnswer back; the chunked row sets its own, the two
        // chunks of 5 and 4 bytes joined together.
        std::string answer = kAnswer;
    };
    // Some expected values follow from URL and HTTP rules. "sessions/7" replaces the last segment
    // of /live/whip/abc, giving /live/whip/sessions/7. A tab passes the header check and is then
    // dropped by the URL parser, so "/res\tource" ends as /resource. The answer cut short
    // announces 500 bytes and sends the 5 of "v=0\r\n", which leaves the 495 named in the error.
    // In Latin-1 the byte E9 is é, in UTF-8 C3 A9.
    const PostCase cases[] = {
        {"201 with an absolute path",
         http_response("201 Created", {"Content-Type: application/sdp", "Location: /resource/r1"}, kAnswer),
         "{base}/resource/r1", ""},
        {"200 is accepted like 201", http_response("200 OK", {"Location: /resource/r2"}, kAnswer), "{base}/resource/r2",
         ""},
        {"any 2xx is accepted", http_response("202 Accepted", {"Location: /resource/r3"}, kAnswer),
         "{base}/resource/r3", ""},
        {"relative Location resolves against the whip path",
         http_response("201 Created", {"Location: sessions/7"}, kAnswer), "{base}/live/whip/sessions/7", ""},
        {"absolute Location is used as it is",
         http_response("201 Created", {"Location: https://Other.Example:8443/s/1?k=v"}, kAnswer),
         "https://other.example:8443/s/1?k=v", ""},
        {"first Location header wins", http_response("201 Created", {"Location: /first", "location: /second"}, kAnswer),
         "{base}/first", ""},
        {"a tab inside the Location passes the header check",
         http_response("201 Created", {"Location: /res\tource"}, kAnswer), "{base}/resource", ""},
        {"interim 100 Continue before the answer",
         "HTTP/1.1 100 Continue\r\n\r\n" + http_response("201 Created", {"Location: /after-continue"}, kAnswer),
         "{base}/after-continue", ""},
        {"401 with a body",
         http_response("401 Unauthorized", {"Content-Type: text/plain", "Location: /ignored"}, "bad token"), "",
         "WHIP POST offer status 401 Unauthorized: bad token"},
        {"500 without a body", http_response("500 Internal Server Error", {}, ""), "",
         "WHIP POST offer status 500 Internal Server Error: "},
        {"server's own reason phrase is not used", http_response("403 Go Away", {}, "no"), "",
         "WHIP POST offer status 403 Forbidden: no"},
        {"error body decoded with its charset",
         http_response("400 Bad Request", {"Content-Type: text/plain; charset=iso-8859-1"}, "r\xE9sum\xE9"), "",
         "WHIP POST offer status 400 Bad Request: r\xC3\xA9sum\xC3\xA9"},
        {"status is checked before the Location", http_response("404 Not Found", {"Location: /r\x80"}, ""), "",
         "WHIP POST offer status 404 Not Found: "},
        {"2xx without Location, even with a valid answer",
         http_response("201 Created", {"Content-Type: application/sdp"}, kAnswer), "",
         "WHIP POST missing Location header"},
        {"Location with a byte above 126", http_response("201 Created", {"Location: /r\xC3\xA9s"}, kAnswer), "",
         "failed to convert header to a str"},
        {"Location with DEL", http_response("201 Created", {"Location: /r\x7F"}, kAnswer), "",
         "failed to convert header to a str"},
        {"Location with a control byte", http_response("201 Created", {"Location: /r\x01s"}, kAnswer), "",
         "failed to convert header to a str"},
        {"an answer cut short is no answer",
         "HTTP/1.1 201 Created\r\nLocation: /cut\r\nContent-Length: 500\r\n\r\nv=0\r\n", "",
         "WHIP POST offer failed: transfer closed with 495 bytes remaining to read"},
        {"Location on another scheme", http_response("201 Created", {"Location: ftp://127.0.0.1/r"}, kAnswer), "",
         "bad Location URL: scheme ftp is not http or https"},
        {"an error body cut short reads as empty", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 500\r\n\r\npartial",
         "", "WHIP POST offer status 401 Unauthorized: "},
        {"chunked answer",
         "HTTP/1.1 201 Created\r\nLocation: /chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nv=0\r\n\r\n4\r\ns=-\n\r\n0\r\n\r\n",
         "{base}/chunked", "", "v=0\r\ns=-\n"},
        {"a Location in the trailer does not count",
         "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nv=0\r\n0\r\nLocation: /t\r\n\r\n", "",
         "WHIP POST missing Location header"},
        {"Location the parser rejects", http_response("201 Created", {"Location: http://"}, kAnswer), "",
         "bad Location URL: No host part in the URL"},
    };
    for (const auto& c : cases) {
        // A fresh server for each row, so the request count below belongs to that row alone.
        HttpTestServer server(c.response);
        auto r = whip_post_offer(server.url(kWhipPath), kOffer);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full_text();
            EXPECT_EQ(r->resource_url, fill(c.resource, server)) << c.name;
            EXPECT_EQ(r->answer_sdp, c.answer) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().full_text(), c.error) << c.name;
        }
        // Exactly one request, on success and on failure: the client neither retries the offer nor
        // sends a second request to the Location.
        EXPECT_EQ(server.requests().size(), 1u) << c.name;
    }
}

// The two limits need separate servers. One sends fast and runs into the size cap, the other sends
// so slowly that only time can stop it.
TEST(WhipPost, AnswersAreBoundedInSizeAndTime) {
    {
        // An endpoint that never stops sending: the client stops at the cap, far below the limit.
        HttpTestServer server("HTTP/1.1 201 Created\r\nLocation: /r\r\n\r\n", HttpTestServer::Mode::Flood);
        auto r = whip_post_offer(server.url(kWhipPath), kOffer);
        ASSERT_FALSE(r.ok());
        // 1048576 bytes is 1 MiB. The Location was valid, so this also shows that an oversized
        // body is an error and not a truncated answer.
        EXPECT_EQ(r.error().full_text(), "WHIP POST offer failed: answer larger than 1048576 bytes");
    }
    {
        // One byte every 100 ms: the time limit ends it, and the part that came is not the answer.
        HttpTestServer server("HTTP/1.1 201 Created\r\nLocation: /r\r\n\r\nv=0", HttpTestServer::Mode::Trickle);
        WhipPostOptions options;
        // At one byte per 100 ms about eight bytes arrive within the limit. Data keeps flowing, so
        // a timeout that waits for silence would not fire here; the limit has to cover the whole
        // exchange.
        options.time_limit = std::chrono::milliseconds(800);
        auto r = whip_post_offer(server.url(kWhipPath), kOffer, options);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "WHIP POST offer failed");
        // Just a fragment is compared, because the rest of the timeout text comes from libcurl and
        // can contain measured times.
        EXPECT_NE(r.error().full_text().find("timed out"), std::string::npos) << r.error().full_text();
    }
}

// The body of a refusal goes into the error text, so it is treated as hostile: pieces of the
// address are replaced, control characters become spaces, and the length is cut.
TEST(WhipPost, ErrorBodiesAreShortCleanAndWithoutTheAddress) {
    // An endpoint that echoes the request target, plain and percent-decoded, with terminal escapes.
    const std::string path = "/live/whip/abc%2Fdef";
    // Three echoes of the address, as sent, percent-decoded, and the bare query parameter,
    // followed by a title sequence, a screen clear and 2000 dots that force the cut.
    const std::string body = "no stream at " + path + "?token=secret-token (" + "/live/whip/abc/def" +
                             ") token=secret-token\x1b]0;pwned\x07\x1b[2J" + std::string(2000, '.');
    HttpTestServer server(http_response("404 Not Found", {"Content-Type: text/plain"}, body));
    auto r = whip_post_offer(server.url(path + "?token=secret-token"), kOffer);
    ASSERT_FALSE(r.ok());
    const std::string text = r.error().full_text();
    EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
    EXPECT_EQ(text.find("abc"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
    // rfind with position 0 tests for a prefix. Each echo has become "/…", and each control
    // character one space: BEL and the ESC after it stand side by side, hence the two spaces
    // before "[2J".
    EXPECT_EQ(
        text.rfind("WHIP POST offer status 404 Not Found: no stream at /\u2026 (/\u2026) /\u2026 ]0;pwned  [2J..", 0),
        0u)
        << text;
    EXPECT_LE(text.size(), std::string("WHIP POST offer status 404 Not Found: ").size() + 300);
    // The ellipsis takes three bytes in UTF-8, so the last three bytes are that one character,
    // whole, and it counts towards the 300 allowed above.
    EXPECT_EQ(text.substr(text.size() - 3), "\u2026");
}

TEST(WhipPost, ErrorBodiesNeverRepeatAPieceOfTheAddress) {
    // The stream key is a path segment (with an encoded slash), the token a query value; an
    // endpoint may echo either, whole or in part, in any letter case. Every row's body must come
    // out without any 8-character piece of either, and keep what explains the refusal.
    const std::string path = "/ingest/whip/sk_Live_9fT3kQ2mZx8Lp%2Fb7";
    const std::string query = "?token=Tok3n-VaLue-123456&room=42";
    // The path segment is listed in both spellings, with %2F and with a plain slash, because an
    // endpoint may echo the one it received or the one it decoded.
    const std::vector<std::string> secrets = {"sk_Live_9fT3kQ2mZx8Lp%2Fb7", "sk_Live_9fT3kQ2mZx8Lp/b7",
                                              "Tok3n-VaLue-123456"};
    const struct {
        const char* what;
        const char* status;
        std::string body;
        std::string keeps;
    } rows[] = {
        {"segment", "404 Not Found", "unknown stream key sk_Live_9fT3kQ2mZx8Lp", "unknown stream key "},
        {"prefix", "401 Unauthorized", "key sk_Live_9f is not valid", " is not valid"},
        {"piece from the middle", "403 Forbidden", "bad key fragment 9fT3kQ2mZx", "bad key fragment "},
        {"upper case", "404 Not Found", "stream SK_LIVE_9FT3KQ2MZX8LP%2FB7 not found", " not found"},
        {"lower case, decoded", "404 Not Found", "stream sk_live_9ft3kq2mzx8lp/b7 not found", " not found"},
        {"path", "404 Not Found", "no stream at " + path, "no stream at "},
        {"path, decoded", "404 Not Found", "no stream at /ingest/whip/sk_Live_9fT3kQ2mZx8Lp/b7", "no stream at "},
        {"path in JSON, slashes escaped", "400 Bad Request",
         R"({"error":"no such stream","path":"\/ingest\/whip\/sk_Live_9fT3kQ2mZx8Lp%2Fb7"})", "no such stream"},
        {"whole URL", "403 Forbidden", "POST http://127.0.0.1:8080" + path + query + " refused", "refused"},
        {"query value", "401 Unauthorized", "token Tok3n-VaLue-123456 expired", " expired"},
        {"query value, upper case", "401 Unauthorized", "token TOK3N-VALUE-123456 expired", " expired"},
        {"end of the query value", "401 Unauthorized", "token ...Value-123456 expired", " expired"},
        {"key over and over, past the part of a long body that is looked at", "404 Not Found",
         [] {
             std::string body;
             // 22 bytes repeated 2000 times make 44000, far more than an error text shows. The end
             // of the examined part may fall inside a key, and no piece of that key may be left
             // over.
             for (int i = 0; i < 2000; ++i) body += "sk_Live_9fT3kQ2mZx8Lp ";
             return body;
         }(),
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        HttpTestServer server(http_response(row.status, {"Content-Type: text/plain"}, row.body));
        auto r = whip_post_offer(server.url(path + query), kOffer);
        ASSERT_FALSE(r.ok());
        const std::string text = r.error().full_text();
        // Both sides are compared in lower case, so an echo in capitals counts as a leak too. The
        // cast to unsigned char matters because the text contains non-ASCII bytes, and tolower is
        // undefined for negative values other than EOF.
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        for (const auto& secret : secrets) {
            // Slides an 8-character window over the secret. "Tok3n-VaLue-123456" has 18 characters
            // and so gives 11 pieces, from "Tok3n-Va" to "e-123456".
            for (size_t at = 0; at + 8 <= secret.size(); ++at) {
                std::string piece = secret.substr(at, 8);
                std::transform(piece.begin(), piece.end(), piece.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                EXPECT_EQ(lower.find(piece), std::string::npos) << piece << " in: " << text;
            }
        }
        EXPECT_EQ(text.rfind("WHIP POST offer status " + std::string(row.status) + ": ", 0), 0u) << text;
        // Guards against the opposite mistake: replacing the entire body would hide every secret
        // but also the reason for the refusal.
        EXPECT_NE(text.find(row.keeps), std::string::npos) << text;
    }
}

// The rule covers the scheme, not the host: another host is accepted, and so is a move from http
// to https. Going from https to http is refused, as it would send the resource URL and its token
// unencrypted.
TEST(WhipPost, ResourceStaysOnHttpAndNeverLosesHttps) {
    const struct {
        std::string whip, resource, error;
    } rows[] = {
        {"https://ingest.example/whip", "https://other.example/r?token=x", ""},
        {"http://127.0.0.1/whip", "https://other.example/r", ""},
        {"http://127.0.0.1/whip", "http://other.example/r", ""},
        {"https://ingest.example/whip", "http://other.example/r?token=x", "an https WHIP address cannot move to http"},
        {"https://ingest.example/whip", "ws://ingest.example/r", "scheme ws is not http or https"},
        {"http://127.0.0.1/whip", "file:///etc/passwd", "scheme file is not http or https"},
    };
    for (const auto& r : rows) {
        Status s = check_resource_url(r.whip, r.resource);
        // An empty error column means success. error() is read only on the failure branch, where
        // there is one.
        EXPECT_EQ(s.ok() ? "" : s.error().full_text(), r.error) << r.whip << " -> " << r.resource;
    }
}

TEST(WhipPost, SendsExactlyTheOfferAndTwoHeaders) {
    // A large offer too: libcurl would otherwise add "Expect: 100-continue" to big bodies.
    const std::vector<std::string> offers = {kOffer, std::string(kOffer) + std::string(2 << 20, 'x')};
    for (const auto& offer : offers) {
        HttpTestServer server(http_response("201 Created", {"Location: /r"}, kAnswer));
        auto r = whip_post_offer(server.url(kWhipPath), offer);
        ASSERT_TRUE(r.ok()) << r.error().full_text();
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& req = requests[0];
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.target, kWhipPath);
        EXPECT_EQ(req.body, offer);
        // Comparing the complete sorted list, instead of looking for single names, makes an added
        // header such as Expect or User-Agent fail the test.
        auto names = req.header_names();
        std::sort(names.begin(), names.end());
        // Host and Content-Length belong to HTTP itself; the program adds only the two SDP headers.
        EXPECT_EQ(names, (std::vector<std::string>{"accept", "content-length", "content-type", "host"}));
        EXPECT_EQ(req.header("content-type"), "application/sdp");
        EXPECT_EQ(req.header("accept"), "application/sdp");
        EXPECT_EQ(req.header("content-length"), std::to_string(offer.size()));
    }
}

// A default string_view has a null data pointer as well as length zero. libcurl takes null post
// fields to mean that the body comes from a read callback, so this case needs its own check that
// the request goes out with Content-Length 0.
TEST(WhipPost, EmptyOfferViewPostsAnEmptyBody) {
    HttpTestServer server(http_response("201 Created", {"Location: /r"}, kAnswer));
    auto r = whip_post_offer(server.url(kWhipPath), std::string_view{});
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("content-length"), "0");
    EXPECT_TRUE(requests[0].body.empty());
}

// The URL is normalised before use: the scheme is lowercased, "a/.." cancels out and "."
// disappears, leaving /whip/in.
TEST(WhipPost, RequestGoesToTheNormalisedUrl) {
    HttpTestServer server(http_response("201 Created", {"Location: x"}, kAnswer));
    std::string url = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/a/../whip/./in";
    auto r = whip_post_offer(url, kOffer);
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    EXPECT_EQ(server.requests().at(0).target, "/whip/in");
    // The relative Location is resolved against the normalised path, so "x" replaces "in".
    EXPECT_EQ(r->resource_url, server.url("/whip/x"));
}

TEST(WhipPost, NoResponseFailsWithTheClientsErrorAndNoSecret) {
    struct Case {
        const char* name;
        std::unique_ptr<HttpTestServer> server;  // null: nothing listens
    };
    // Filled with push_back because Case holds a unique_ptr: an initializer list would have to
    // copy its elements, and these can only be moved.
    std::vector<Case> cases;
    cases.push_back({"never answers", std::make_unique<HttpTestServer>("", HttpTestServer::Mode::NeverAnswer)});
    cases.push_back({"connection refused", nullptr});
    cases.push_back({"closes without a response", std::make_unique<HttpTestServer>("")});
    cases.push_back({"not HTTP", std::make_unique<HttpTestServer>("SSH-2.0-OpenSSH\r\n")});
    for (auto& c : cases) {
        // The row without a server uses a port where nothing listens, so the connection is
        // refused.
        uint16_t port = c.server ? c.server->port() : HttpTestServer::closed_port();
        std::string url = "http://127.0.0.1:" + std::to_string(port) + kWhipPath;
        // The 300 ms keep the row that never answers short; the others fail on their own.
        auto r = whip_post_offer(url, kOffer, WhipPostOptions{std::chrono::milliseconds(300)});
        ASSERT_FALSE(r.ok()) << c.name;
        // The outer message is the same for each kind of failure; what went wrong is in the cause.
        // The cause is asserted to be present before it is dereferenced.
        EXPECT_EQ(r.error().message(), "WHIP POST offer failed") << c.name;
        ASSERT_NE(r.error().cause(), nullptr) << c.name;
        EXPECT_FALSE(r.error().cause()->message().empty()) << c.name;
        EXPECT_EQ(r.error().full_text().find("secret-token"), std::string::npos) << r.error().full_text();
    }
}

// libcurl itself can speak both of these schemes, so the client has to restrict them; otherwise a
// file URL could read from the local disk.
TEST(WhipPost, OnlyHttpAndHttpsAreSpoken) {
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1:1/whip"}) {
        auto r = whip_post_offer(url, kOffer);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error().message(), "WHIP POST offer failed") << url;
    }
}

// Covers POST and DELETE against a server whose certificate the client has no reason to trust. The
// token is in both URLs, so refusing has to happen during the handshake, before a request line is
// written.
TEST(WhipTls, UntrustedCertificateIsRefusedBeforeAnythingIsSent) {
    orvel::testing::TlsTestServer server(http_response("201 Created", {"Location: /r"}, kAnswer));
    auto r = whip_post_offer(server.url("/whip?token=secret-token"), kOffer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "WHIP POST offer failed");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_NE(r.error().cause()->message().find("certificate"), std::string::npos) << r.error().full_text();

    Status s = whip_delete(server.url("/r?token=secret-token"));
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().full_text().find("certificate"), std::string::npos) << s.error().full_text();
    // Still zero after both calls: neither request, and so neither token, reached the server.
    EXPECT_EQ(server.requests(), 0);

    // The server itself works: a client told to skip verification gets its answer.
    CURL* c = curl_easy_init();
    // Without this last part the zero above would prove little, as a broken server would also
    // count nothing.
    ASSERT_NE(c, nullptr);
    std::string url = server.url("/whip");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    // The unary plus turns the lambda into a plain function pointer. curl_easy_setopt is variadic
    // and does no conversion, so the lambda object itself would be passed wrongly. Returning a * b
    // reports the body as consumed.
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char*, size_t a, size_t b, void*) { return a * b; });
    EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
    curl_easy_cleanup(c);
    // The count moving from 0 to 1 shows that the server does count the requests it receives.
    EXPECT_EQ(server.requests(), 1);
}

// For DELETE an HTTP answer of any status in the table is a success of the call; 404 and 500 only
// leave a warning. That lets a shutdown go on when the session is already gone on the server.
TEST(WhipDelete, StatusesAndFailures) {
    struct Case {
        const char* name;
        std::string response;
        bool ok;
        const char* warning;  // expected warning text, or nullptr for none
    };
    const Case cases[] = {
        {"200", http_response("200 OK", {}, "gone"), true, nullptr},
        {"204", http_response("204 No Content", {}, ""), true, nullptr},
        {"404", http_response("404 Not Found", {}, "no such session"), true,
         "WHIP DELETE non-success status 404 Not Found"},
        {"500", http_response("500 Internal Server Error", {}, ""), true,
         "WHIP DELETE non-success status 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        HttpTestServer server(c.response);
        // Has to exist before the call to catch its records, and is made anew per row so that a
        // warning from one row is not counted in the next.
        log::Capture capture;
        Status s = whip_delete(server.url("/resource/r1?token=secret-token"));
        EXPECT_EQ(s.ok(), c.ok) << c.name;
        auto records = capture.records();
        if (c.warning != nullptr) {
            // One record with exactly this text: neither the response body, such as "no such
            // session", nor the address is added to it.
            ASSERT_EQ(records.size(), 1u) << c.name;
            EXPECT_EQ(records[0].level, log::Level::Warn);
            EXPECT_EQ(records[0].target, log::target::whip);
            EXPECT_EQ(records[0].message, c.warning);
        } else {
            EXPECT_TRUE(records.empty()) << c.name;
        }
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].method, "DELETE");
        // The token has to be in the request target here, because the server may need it to accept
        // the DELETE.
        EXPECT_EQ(requests[0].target, "/resource/r1?token=secret-token");
        EXPECT_TRUE(requests[0].body.empty());
        auto names = requests[0].header_names();
        std::sort(names.begin(), names.end());
        // Host and libcurl's own default Accept; nothing of the program's.
        EXPECT_EQ(names, (std::vector<std::string>{"accept", "host"})) << c.name;
    }
}

// Unlike an error status, getting no response at all is a failure. The three parts are a refused
// connection, a server that stays silent until the idle timeout, and schemes that are not HTTP.
TEST(WhipDelete, NoResponseIsAnErrorWithoutTheSecret) {
    {
        Status s = whip_delete("http://127.0.0.1:" + std::to_string(HttpTestServer::closed_port()) +
                               "/resource/r1?token=secret-token");
        ASSERT_FALSE(s.ok());
        EXPECT_FALSE(s.error().message().empty());
        EXPECT_EQ(s.error().full_text().find("secret-token"), std::string::npos) << s.error().full_text();
    }
    {
        HttpTestServer server("", HttpTestServer::Mode::NeverAnswer);
        WhipDeleteOptions options;
        // Sets only the idle limit, and the silent server sends nothing that could restart it.
        options.idle_timeout = std::chrono::seconds(1);
        Status s = whip_delete(server.url("/resource/r1"), options);
        ASSERT_FALSE(s.ok());
        EXPECT_FALSE(s.error().message().empty());
    }
    for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1:1/r", "gopher://127.0.0.1:1/r"}) {
        EXPECT_FALSE(whip_delete(url).ok()) << url;
    }
}

// Two servers that keep sending slowly, one after a complete set of headers and one in the middle
// of the status line. The first must count as finished, the second must be cut off.
TEST(WhipDelete, OnlyTheStatusIsWaitedForAndTheWholeRequestIsBounded) {
    {
        // A success whose body never ends: the stop does not wait for the body.
        HttpTestServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nx", HttpTestServer::Mode::Trickle);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(whip_delete(server.url("/resource/r1")).ok());
        // At 100 ms per byte the announced 1000 bytes would take about 100 s, so finishing within
        // 5 s is possible only if the client stops after the headers.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    {
        // Headers one byte every 100 ms, never finishing: the overall limit ends it.
        HttpTestServer server("HTTP/1.1 2", HttpTestServer::Mode::Trickle);
        WhipDeleteOptions options;
        // Bytes keep trickling in, so the connection is never idle for long; the limit on the
        // whole request is what ends it.
        options.time_limit = std::chrono::milliseconds(1000);
        Status s = whip_delete(server.url("/resource/r1"), options);
        ASSERT_FALSE(s.ok());
        EXPECT_NE(s.error().full_text().find("timed out"), std::string::npos) << s.error().full_text();
    }
}

// The answer text is written to the log and may end up on a terminal, where these sequences would
// act instead of being shown.
TEST(LogWhipAnswer, ControlCharactersOfTheAnswerNeverReachTheLog) {
    // An endpoint's answer lines carrying a terminal title sequence (ESC ... BEL), a screen clear
    // and a carriage return that would overwrite the line shown.
    const std::string answer =
        "v=0\r\n"
        "a=rtpmap:102 H264/90000\x1b]0;pwned\x07\r\n"
        "a=fmtp:102 profile-level-id=42e01f\x1b[2J\rpacketization-mode=1\r\n"
        "a=fmtp:103 profile-level-id=42e01f;\x07\x07\n";
    log::Capture capture;
    log_whip_answer("https://ingest.example.com/r/1", answer);
    std::vector<std::string> messages;
    for (const auto& r : capture.records()) {
        // The loop variable is unsigned so that the bytes of the "…" in the first message, all
        // above 0x7F, do not compare as negative numbers.
        for (unsigned char c : r.message) EXPECT_GE(c, 0x20) << r.message;
        messages.push_back(r.message);
    }
    // Each control character inside a line turns into one space: two BELs leave two spaces after
    // the semicolon, and the lone carriage return leaves one. The line ending itself is removed,
    // so it adds no space.
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "[OrvelStream] WHIP resource URL: https://ingest.example.com:443/\u2026",
                  "[OrvelStream] WHEP answer rtpmap: a=rtpmap:102 H264/90000 ]0;pwned ",
                  "[OrvelStream] WHEP answer fmtp: a=fmtp:102 profile-level-id=42e01f [2J packetization-mode=1",
                  "[OrvelStream] WHEP answer fmtp: a=fmtp:103 profile-level-id=42e01f;  ",
              }));
}

// Shows which answer lines are picked: rtpmap lines containing "H264" in capitals and fmtp lines
// containing "profile-level-id". The VP8, opus and lower-case h264 lines are left out, as is the
// fmtp line with a bitrate.
TEST(LogWhipAnswer, ResourceRedactedAndTheH264Lines) {
    const std::string answer =
        "v=0\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\n"
        "a=rtpmap:102 H264/90000\r\n"
        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
        "a=rtpmap:103 VP8/90000\r\n"
        "a=fmtp:103 x-google-start-bitrate=1000\r\n"
        "a=rtpmap:104 h264/90000\n"
        "a=fmtp:profile-level-id\n"
        "a=rtpmap:H264\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
        "a=rtpmap:111 opus/48000/2\r\n";
    log::Capture capture;
    log_whip_answer("https://ingest.example.com/live/whip/abc/resource/1?token=secret", answer);
    std::vector<std::string> messages;
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.target, log::target::webrtc_pub);
        EXPECT_EQ(r.level, log::Level::Info);
        messages.push_back(r.message);
    }
    // Messages keep the order of the answer. The two lines without a payload number still appear,
    // because the selection looks for text and does not parse the attribute. In the resource URL
    // the path and token give way to "…", and the default port 443 is written out.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "[OrvelStream] WHIP resource URL: https://ingest.example.com:443/\u2026",
                            "[OrvelStream] WHEP answer rtpmap: a=rtpmap:102 H264/90000",
                            "[OrvelStream] WHEP answer fmtp: a=fmtp:102 level-asymmetry-allowed=1;"
                            "packetization-mode=1;profile-level-id=42e01f",
                            "[OrvelStream] WHEP answer fmtp: a=fmtp:profile-level-id",
                            "[OrvelStream] WHEP answer rtpmap: a=rtpmap:H264",
                        }));
}

}  // namespace
