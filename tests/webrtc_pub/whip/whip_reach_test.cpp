// Where a WHIP server may send the client, tried for real: the test process moves into network and
// mount namespaces of its own, where a virtual interface carries an address of a private network
// (10.33.0.1) and one of the public internet (198.51.100.7) beside this machine's loopback, the
// hosts file puts a public-looking name on 127.0.0.1, and the trust store holds the test's own
// HTTPS server. Each row checks what the client did and that the listener at the refused place
// received nothing, not even a connection.
//
// Making namespaces needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN): the tests are skipped without.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_test_server.h"
#include "support/tls_test_server.h"
#include "webrtc_pub/whip.h"

namespace {

using namespace orvel::webrtc_pub;
using orvel::testing::http_response;
using orvel::testing::HttpTestServer;
using orvel::testing::ReceivedRequest;
using orvel::testing::TlsTestServer;
namespace fs = std::filesystem;

constexpr const char* kPrivate = "10.33.0.1";
constexpr const char* kPublic = "198.51.100.7";
constexpr const char* kLocalName = "ingest.example.test";  // on 127.0.0.1, by the hosts file
constexpr const char* kOffer = "v=0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
constexpr const char* kAnswer = "v=0\r\ns=answer\r\nt=0 0\r\n";
constexpr const char* kToken = "tok_Reach4Lm7Zp3W";

class WhipReach : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            skip_ = new std::string("needs root to make network and mount namespaces");
            return;
        }
        // One thread so far: the servers' threads and libcurl's resolver start later, in here.
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            skip_ = new std::string("cannot make namespaces here");
            return;
        }
        dir_ = new fs::path(fs::temp_directory_path() / ("orvel-reach-" + std::to_string(::getpid())));
        fs::create_directories(*dir_);
        std::ofstream(*dir_ / "hosts") << "127.0.0.1 localhost\n127.0.0.1 " << kLocalName << "\n";
        const std::string ip = "ip ";
        for (const std::string& step :
             {ip + "link set lo up", ip + "link add reach0 type veth peer name reach1",
              ip + "addr add " + kPrivate + "/24 dev reach0", ip + "addr add " + kPublic + "/24 dev reach0",
              ip + "link set reach0 up", ip + "link set reach1 up"}) {
            ASSERT_EQ(std::system((step + " >/dev/null 2>&1").c_str()), 0) << step;
        }
        ASSERT_EQ(::mount((*dir_ / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    }

    static void TearDownTestSuite() {
        if (dir_ != nullptr) fs::remove_all(*dir_);
        delete dir_;
        delete skip_;
        dir_ = nullptr;
        skip_ = nullptr;
    }

    void SetUp() override {
        if (skip_ != nullptr) GTEST_SKIP() << *skip_;
    }

    // Makes `server` the one authority the namespace's HTTPS clients trust.
    static void trust_only(const TlsTestServer& server) {
        const fs::path bundle = *dir_ / "authorities.pem";
        std::ofstream(bundle) << server.certificate_pem();
        ASSERT_EQ(::mount(bundle.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr), 0);
    }

    static std::string* skip_;
    static fs::path* dir_;
};

std::string* WhipReach::skip_ = nullptr;
fs::path* WhipReach::dir_ = nullptr;

// An ingest node that answers the POST with a redirect to `to`, or with 201 and its resource at
// `location`, and every PATCH and DELETE with success.
HttpTestServer::Responder node(std::string redirect_to, std::string location = "/resource/1") {
    return [redirect_to, location](const ReceivedRequest& r) {
        if (r.method != "POST") return http_response("204 No Content", {}, "");
        if (!redirect_to.empty()) return http_response("307 Temporary Redirect", {"Location: " + redirect_to}, "");
        return http_response("201 Created", {"Content-Type: application/sdp", "Location: " + location}, kAnswer);
    };
}

std::string at(const char* host, const HttpTestServer& server, const std::string& path, const char* scheme = "http") {
    return std::string(scheme) + "://" + host + ":" + std::to_string(server.port()) + path;
}

std::string redacted(const char* host, const HttpTestServer& server, const char* scheme = "http") {
    return std::string(scheme) + "://" + host + ":" + std::to_string(server.port()) + "/\u2026";
}

TEST_F(WhipReach, NoServerSendsTheClientFurtherInThanItsOwnAddress) {
    // The refused places: a local service on this machine, and one in the private network.
    HttpTestServer local(node(""));
    HttpTestServer lan(node(""), kPrivate);
    struct Row {
        const char* what;
        const char* whip_host;
        std::string redirect;  // the POST's 307, when set
        std::string location;  // else the 201's Location
        std::string error;     // empty: the POST succeeds
        const HttpTestServer* refused_place;
    };
    const Row rows[] = {
        {"a private address redirects to this machine", kPrivate, at("127.0.0.1", local, "/v1.41/containers/create"),
         "",
         "WHIP POST offer failed: redirect to " + redacted("127.0.0.1", local) +
             " refused: a WHIP address on a private network cannot send the client to this machine",
         &local},
        {"a private address puts its resource on this machine", kPrivate, "",
         at("127.0.0.1", local, "/important-index?force=true"),
         "bad Location URL: a WHIP address on a private network cannot send the client to this machine", &local},
        {"a public address puts its resource at a name on this machine", kPublic, "",
         at(kLocalName, local, "/important-index"),
         "bad Location URL: a WHIP address on the public internet cannot send the client to this machine", &local},
        {"a public address redirects over https to a name on this machine", kPublic,
         at(kLocalName, local, "/whip", "https"), "",
         "WHIP POST offer failed: redirect to " + redacted(kLocalName, local, "https") +
             " refused: a WHIP address on the public internet cannot send the client to this machine",
         &local},
        {"a public address redirects over https into the private network", kPublic, at(kPrivate, lan, "/whip", "https"),
         "",
         "WHIP POST offer failed: redirect to " + redacted(kPrivate, lan, "https") +
             " refused: a WHIP address on the public internet cannot send the client to a private network",
         &lan},
        {"a private address keeps its resource in its network", kPrivate, "", at(kPrivate, lan, "/r"), "", nullptr},
        {"a public address keeps its resource at home", kPublic, "", "/resource/1", "", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        HttpTestServer whip(node(row.redirect, row.location), row.whip_host);
        auto r = whip_post_offer(at(row.whip_host, whip, "/whip"), kOffer);
        if (row.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().full_text();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().full_text(), row.error);
        }
        EXPECT_EQ(whip.requests().size(), 1u);
    }
    EXPECT_EQ(local.connections(), 0) << "nothing reached this machine's service";
    EXPECT_EQ(lan.connections(), 0) << "nothing reached the private network's service";

    // Where a chain may go: this machine to this machine.
    HttpTestServer second(node(""));
    HttpTestServer first(node(at("127.0.0.1", second, "/node2/whip")));
    auto home = whip_post_offer(first.url("/whip"), kOffer);
    ASSERT_TRUE(home.ok()) << home.error().full_text();
    EXPECT_EQ(home->resource_url, second.url("/resource/1"));
    EXPECT_EQ(home->auth.most_private, AddressClass::Loopback);
}

TEST_F(WhipReach, PatchAndDeleteAreJudgedWhenTheyGoOut) {
    // A resource whose name resolved elsewhere when the answer came, and now resolves to this
    // machine: each request judges the address it connects to.
    HttpTestServer local(node(""));
    const std::string resource = at(kLocalName, local, "/important-index?force=true");
    for (AddressClass limit : {AddressClass::Public, AddressClass::Private}) {
        WhipAuth auth{"", "http://whip.example/whip", false, limit};
        WhipDeleteOptions del;
        del.auth = auth;
        const auto deleted = whip_delete(resource, del);
        ASSERT_FALSE(deleted.ok());
        EXPECT_EQ(deleted.error().full_text(), redacted(kLocalName, local) + " refused: a WHIP address on " +
                                                   orvel::net::where_text(limit) +
                                                   " cannot send the client to this machine");
        WhipPatchOptions patch;
        patch.auth = auth;
        const auto patched = whip_patch_candidates(resource, "a=end-of-candidates\r\n", patch);
        ASSERT_FALSE(patched.ok());
        EXPECT_EQ(patched.error().message(), "WHIP PATCH failed");
    }
    EXPECT_EQ(local.connections(), 0);
    WhipDeleteOptions allowed;
    allowed.auth = WhipAuth{"", "http://127.0.0.1/whip", false, AddressClass::Loopback};
    EXPECT_TRUE(whip_delete(resource, allowed).ok());
    EXPECT_EQ(local.requests().size(), 1u);
}

TEST_F(WhipReach, ThroughAProxyAnAddressWrittenInTheUrlIsStillJudged) {
    // Every connection goes to the proxy (on the public address here), so only what the URL says
    // can tell where a request is meant to go.
    HttpTestServer local(node(""));
    HttpTestServer proxy(node(at("127.0.0.1", local, "/v1.41/containers/create")), kPublic);
    ::setenv("http_proxy", at(kPublic, proxy, "").c_str(), 1);
    auto r = whip_post_offer("http://whip.example.test/whip", kOffer);
    ::unsetenv("http_proxy");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full_text(), "WHIP POST offer failed: redirect to " + redacted("127.0.0.1", local) +
                                         " refused: a WHIP address on the public internet cannot send the client to "
                                         "this machine");
    ASSERT_EQ(proxy.requests().size(), 1u) << "the redirected POST never went out";
    EXPECT_EQ(proxy.requests()[0].target, "http://whip.example.test/whip");
    EXPECT_EQ(local.connections(), 0);
}

TEST_F(WhipReach, TheBearerTokenGoesOnlyOverHttpsOrToThisMachine) {
    const struct {
        const char* what;
        const char* host;
        bool token;
        bool sent;
    } rows[] = {
        {"plain http on this machine, with a token", "127.0.0.1", true, true},
        {"plain http at a name on this machine, with a token", kLocalName, true, true},
        {"plain http in the private network, with a token", kPrivate, true, false},
        {"plain http on the public internet, with a token", kPublic, true, false},
        {"plain http in the private network, without one", kPrivate, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        HttpTestServer whip(node(""), std::string_view(row.host) == kLocalName ? "127.0.0.1" : row.host);
        WhipPostOptions options;
        if (row.token) options.bearer_token = kToken;
        auto r = whip_post_offer(at(row.host, whip, "/whip"), kOffer, options);
        if (row.sent) {
            ASSERT_TRUE(r.ok()) << r.error().full_text();
            ASSERT_EQ(whip.requests().size(), 1u);
            EXPECT_EQ(whip.requests()[0].header("authorization"), row.token ? std::string("Bearer ") + kToken : "");
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().full_text(), "WHIP POST offer failed: " + redacted(row.host, whip) +
                                                 " refused: a bearer token goes only over https or to this machine");
            EXPECT_EQ(whip.connections(), 0) << "refused before anything was sent";
        }
    }
    // The DELETE of such an address with its token is refused the same way.
    HttpTestServer lan(node(""), kPrivate);
    WhipDeleteOptions del;
    del.auth = WhipAuth{kToken, at(kPrivate, lan, "/whip"), false, AddressClass::Private};
    const auto deleted = whip_delete(at(kPrivate, lan, "/resource/1"), del);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().full_text(),
              redacted(kPrivate, lan) + " refused: a bearer token goes only over https or to this machine");
    EXPECT_EQ(lan.connections(), 0);
}

TEST_F(WhipReach, HttpsNeverRedirectsDownToHttp) {
    HttpTestServer local(node(""));
    TlsTestServer https(http_response("307 Temporary Redirect", {"Location: " + local.url("/whip")}, ""));
    trust_only(https);
    auto r = whip_post_offer(https.url("/whip"), kOffer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full_text(), "WHIP POST offer failed: redirect to " + redacted("127.0.0.1", local) +
                                         " refused: only https, or http on this machine");
    EXPECT_EQ(https.requests(), 1) << "the HTTPS server is trusted and answered";
    EXPECT_EQ(local.connections(), 0);
}

}  // namespace
