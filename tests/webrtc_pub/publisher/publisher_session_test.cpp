/*
 * Runs complete publisher starts, live sessions and stops with a fake capture and a fake peer
 * connection, the real Opus encoder and a local HTTP server in the role of the WHIP endpoint. A
 * Harness owns the fakes and the switches that make a step fail, and its backend() wires them into
 * the PublisherBackend that start_publisher works through. A test then judges the outcome from
 * outside: the error text, the requests the server received, the events in the sink, the log lines
 * and the state of the fakes. Live sessions work on their own threads, so their effects are polled
 * for with an upper bound, and thread counts are compared with a baseline to show that nothing
 * stays behind.
 */
#include "webrtc_pub/publisher_session.h"

#include <gtest/gtest.h>

#include <thread>

#include "commands/stream_commands.h"
#include "core/log.h"
#include "encoder/quality.h"
#include "webrtc_pub/publisher/fakes.h"

namespace ot = orvel::testing;
#include "support/http_test_server.h"
#include "webrtc_pub/rtp_packet.h"

using namespace orvel;
using namespace orvel::webrtc_pub;
using orvel::testing::FakeCapture;
using orvel::testing::FakePeerConnection;
using orvel::testing::FakePeerConnectionOptions;
using orvel::testing::http_response;
using orvel::testing::HttpTestServer;
using orvel::testing::RecordingSink;

namespace {

// Answers with one H264 payload type (102) and one Opus payload type (111). The fake connection's
// remote description is later compared with this text as a whole, so the session has to pass it on
// unchanged.
const std::string kAnswer =
    "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n";

// The Location is relative, so the session must resolve it against the endpoint's address. Its
// query holds the word "secret", which the log check of the streaming test searches for.
std::string created_response() {
    return http_response("201 Created", {"Location: /whip/resource/abc?token=secret", "Content-Type: application/sdp"},
                         kAnswer);
}

// What the fake capture does right after it was started.
struct CaptureScript {
    // The failure table fills these fields by position, so their order matters: {false, true,
    // true, false} means no video, audio delivered, video channel closed, audio channel left open.
    // The last field then keeps its default.
    bool deliver_video = true;
    bool deliver_audio = true;
    bool close_video = false;
    bool close_audio = false;
    bool fail = false;
};

// The backend's functions capture this object by pointer, so it must stay in place and outlive any
// start or session made from it. Most switches are read when a step runs, but ice_servers_json is
// copied inside backend() and has to be set before that call.
struct Harness {
    FakeCapture capture;
    // Stays null when the start ends before a connection is made. Otherwise it is the test's own
    // reference, which keeps the fake readable after the start or the session has let go of it.
    std::shared_ptr<FakePeerConnection> pc;
    bool capture_started = false;
    FakePeerConnectionOptions pc_options;
    bool fail_pc = false;
    std::optional<std::string> ice_servers_json;
    rtc::PeerConnection::Options seen_options;
    int32_t opus_bitrate = kOpusBitrate;  // what the start's encoder is created with
    CaptureScript script;
    // Changing these imitates a screen smaller than the preset: the capture is still asked for
    // 1920x1080, but the first unit reports this size.
    uint32_t first_width = 1920, first_height = 1080;  // the coded size of the first unit

    PublisherBackend backend() {
        // Starting from the real backend keeps whatever is not replaced below, such as the
        // function that spawns the stream tasks.
        PublisherBackend b = PublisherBackend::real();
        // Keeps the rows that wait for missing media short. The expected error texts still say
        // "within 5s", because that wording does not follow this limit.
        b.first_media_limit = std::chrono::milliseconds(300);
        b.post_options.time_limit = std::chrono::milliseconds(2000);
        b.ice_servers_json = ice_servers_json;
        b.create_peer_connection =
            [this](const rtc::PeerConnection::Options& options) -> Result<std::shared_ptr<rtc::PeerConnection>> {
            // Recorded before the failure switch is looked at, so the options can be examined
            // whichever way the call ends.
            seen_options = options;
            if (fail_pc) return Error("stack says no");
            pc = FakePeerConnection::make(pc_options);
            return std::shared_ptr<rtc::PeerConnection>(pc);
        };
        // The real encoder; a bitrate libopus refuses makes its creation fail for real.
        b.create_opus_encoder = [this](int32_t bps) {
            // The bitrate asked for is checked here and then set aside: the encoder is created
            // with opus_bitrate, so a test can pass 0 and get libopus's own "invalid argument"
            // while the request itself remains correct.
            EXPECT_EQ(bps, 256000);
            return OpusAudioEncoder::create(opus_bitrate);
        };
        b.start_capture = [this](uint32_t w, uint32_t h, uint32_t fps, uint32_t kbps) -> Result<CaptureHandle> {
            // The picture size, rate and bitrate that Quality::p1080 from args_for must turn into.
            EXPECT_EQ(w, 1920u);
            EXPECT_EQ(h, 1080u);
            EXPECT_EQ(fps, 60u);
            EXPECT_EQ(kbps, 8000u);
            // Returns before capture_started is set, so the failure test does not expect a stop
            // request for a capture that never ran.
            if (script.fail) return Error("no display");
            capture_started = true;
            // Cleared at the start of the capture, so a later true proves that someone asked for a
            // keyframe after this point.
            capture.shared->keyframe_requested = false;
            auto handle = capture.start();
            // Whatever the script sends or closes is in place before the handle is returned, so
            // the start finds it as soon as it begins to wait and no timing is involved.
            if (script.deliver_video) {
                EncodedVideoUnit first = ot::video_unit(500, now_ns(), true);
                first.width = first_width;
                first.height = first_height;
                capture.video_tx.send(std::move(first));
            }
            if (script.deliver_audio) capture.audio_tx.send(ot::pcm(960, now_ns()));
            // Dropping the sender closes the channel, which the start reports at once as "channel
            // closed". A sender that is kept but sends nothing leads to the timeout error instead,
            // so the script can tell the two cases apart.
            if (script.close_video) capture.video_tx.reset();
            if (script.close_audio) capture.audio_tx.reset();
            return handle;
        };
        return b;
    }
};

commands::StartArgs args_for(std::string url) {
    commands::StartArgs a;
    // Must not turn up in a request: the streaming test expects an empty Authorization header
    // although this is set. The header is filled from bearer_token, which stays unset here.
    a.access_token = "token-never-sent";
    a.whip_url = std::move(url);
    a.quality = Quality::p1080;
    return a;
}

}  // namespace

// Each row breaks one step, or two at once to show which error wins, and leaves the others
// working. The same release checks then run for every row, so a new step in the start needs only a
// new row here.
TEST(StartPublisher, EachFailingStepEndsTheStartWithItsTextAndReleasesEverything) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> setup;
        std::string url_path;  // "" means the test server's /whip; "bad" a text that is not a URL
        std::string response;
        std::string expected;  // full text, or its start when it ends with "*"
        // Whether the failure comes after the offer was sent. It separates local failures, which
        // must not contact the endpoint, from those caused by the response or by what is done with
        // the answer.
        bool posted;
    };
    const std::string ok = created_response();
    const Case cases[] = {
        {"bad url", [](Harness&) {}, "bad", ok, "bad whip_url: *", false},
        {"peer connection", [](Harness& h) { h.fail_pc = true; }, "", ok, "stack says no", false},
        {"configured ICE servers that do not parse",
         [](Harness& h) { h.ice_servers_json = R"([{"urls": "turn:t.example", "username": "u"}])"; }, "", ok,
         "bad ORVELSTREAM_ICE_SERVERS: entry 1, URL 1: a TURN server needs a username and a credential", false},
        {"video track", [](Harness& h) { h.pc_options.fail_add_video = true; }, "", ok, "cannot add video track",
         false},
        {"audio track", [](Harness& h) { h.pc_options.fail_add_audio = true; }, "", ok, "cannot add audio track",
         false},
        {"capture start", [](Harness& h) { h.script.fail = true; }, "", ok,
         "starting screen + audio capture: no display", false},
        {"video channel closed",
         [](Harness& h) {
             h.script = {false, true, true, false};
         },
         "", ok, "video capture channel closed before first frame", false},
        {"no video in time",
         [](Harness& h) {
             h.script = {false, true, false, false};
         },
         "", ok, "video capture didn't produce a frame within 5s", false},
        {"audio channel closed",
         [](Harness& h) {
             h.script = {true, false, false, true};
         },
         "", ok, "audio capture channel closed before first sample", false},
        {"video but no audio",
         [](Harness& h) {
             h.script = {true, false, false, false};
         },
         "", ok, "audio capture didn't deliver a buffer within 5s", false},
        {"both fail: the video error wins",
         [](Harness& h) {
             h.script = {false, false, false, true};
         },
         "", ok, "video capture didn't produce a frame within 5s", false},
        {"opus encoder", [](Harness& h) { h.opus_bitrate = 0; }, "", ok,
         "opus init: opus bitrate: opus_encoder_ctl: invalid argument", false},
        {"offer", [](Harness& h) { h.pc_options.fail_offer = true; }, "", ok, "cannot create offer", false},
        {"endpoint refuses", [](Harness&) {}, "",
         http_response("401 Unauthorized", {"Content-Type: text/plain"}, "bad token"),
         "WHIP POST offer status 401 Unauthorized: bad token", true},
        {"endpoint fails", [](Harness&) {}, "", http_response("500 Internal Server Error", {}, "boom"),
         "WHIP POST offer status 500 Internal Server Error: boom", true},
        {"no Location", [](Harness&) {}, "", http_response("201 Created", {}, kAnswer),
         "WHIP POST missing Location header", true},
        {"answer rejected (no DELETE follows)", [](Harness& h) { h.pc_options.fail_remote = true; }, "", ok,
         "answer has no H264", true},
    };
    // Taken before any server exists. The loop therefore has to destroy its server before it
    // compares, or the server's thread would count as a leak.
    const int threads_before = ot::thread_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = std::make_unique<HttpTestServer>(c.response);
        Harness h;
        // Has to come before h.backend(), which copies the ICE server text; set later, that row's
        // bad configuration would never reach the start.
        c.setup(h);
        auto sink = std::make_shared<RecordingSink>();
        const std::string url = c.url_path == "bad" ? "not a url" : server->url("/whip");
        {
            // The result and the temporary backend end with this block, so neither can hold a
            // reference or a thread when the release checks run.
            auto result = start_publisher(sink, args_for(url), h.backend());
            ASSERT_FALSE(result.ok());
            const std::string text = result.error().full_text();
            if (c.expected.ends_with("*")) {
                EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 1))) << text;
                // "bad whip_url: *" has 15 characters and the compared prefix 14, so the text
                // needs at least 16: the prefix and two more characters of reason.
                EXPECT_GT(text.size(), c.expected.size()) << "the parser's reason follows";
            } else {
                EXPECT_EQ(text, c.expected);
            }
        }
        if (h.capture_started) {
            EXPECT_TRUE(h.capture.shared->stop_requested.load()) << "capture stopped again";
        }
        // After a failed start the test's own reference must be the last one. Rows that never made
        // a connection have a null pointer and count as 1, which passes.
        EXPECT_EQ(h.pc ? h.pc.use_count() : 1, 1) << "nobody but the test holds the connection";
        h.pc.reset();
        // The count belongs to the class and not to one object, so dropping the last reference
        // above must bring it to zero before the next row begins.
        EXPECT_EQ(FakePeerConnection::alive_count().load(), 0) << "peer connection released";
        const auto requests = server->requests();
        // Also covers the rejected answer: the endpoint has already replied 201 there, yet the
        // POST must remain the single request.
        EXPECT_EQ(requests.size(), c.posted ? 1u : 0u);
        for (const auto& r : requests) EXPECT_EQ(r.method, "POST") << "a failed start never sends DELETE";
        EXPECT_TRUE(sink->snapshot().empty());
        server.reset();
        EXPECT_EQ(ot::thread_count(), threads_before);
    }
}

TEST(StartPublisher, EndpointThatNeverAnswersEndsTheStartAtTheTimeLimit) {
    HttpTestServer server(created_response(), HttpTestServer::Mode::NeverAnswer);
    Harness h;
    auto b = h.backend();
    // Shortens the harness's 2000 ms. It is set on a local copy of the backend because backend()
    // builds a new one at each call.
    b.post_options.time_limit = std::chrono::milliseconds(500);
    auto result = start_publisher(std::make_shared<RecordingSink>(), args_for(server.url("/whip")), b);
    ASSERT_FALSE(result.ok());
    // Only the start of the text is fixed, since the rest is the reason given by the HTTP layer.
    EXPECT_TRUE(result.error().full_text().starts_with("WHIP POST offer failed: ")) << result.error().full_text();
    EXPECT_TRUE(h.capture.shared->stop_requested.load());
}

// The offer names the level the encoder writes for the picture the capture delivers (a screen
// smaller than the preset gets a lower one); the posted and the local text agree.
TEST(StartPublisher, TheOfferNamesTheLevelOfTheFirstPicturesSize) {
    struct Case {
        uint32_t width, height;
        const char* profile_level_id;
    };
    // The last two hex digits are the level times ten: 2a is 42, so level 4.2. At 60 fps,
    // 1920x1080 is 120x68 = 8160 macroblocks or 489600 a second, which needs 4.2. 1280x720 gives
    // 3600 x 60 = 216000, exactly the limit of 3.2 (20). 1366x768 rounds up to 86x48 = 4128, so
    // 247680 a second, just over the 245760 of 4.1, and it lands on 4.2 too. 640x480 gives 72000
    // and fits 3.1 (1f).
    for (const Case& c : {Case{1920, 1080, "profile-level-id=42e02a"}, Case{1280, 720, "profile-level-id=42e020"},
                          Case{1366, 768, "profile-level-id=42e02a"}, Case{640, 480, "profile-level-id=42e01f"}}) {
        HttpTestServer server(created_response());
        Harness h;
        h.first_width = c.width;
        h.first_height = c.height;
        auto started = start_publisher(std::make_shared<RecordingSink>(), args_for(server.url("/whip")), h.backend());
        ASSERT_TRUE(started.ok()) << started.error().full_text();
        const auto requests = server.requests();
        // Asserted rather than expected, because the next lines index the first request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(requests[0].body.find(c.profile_level_id), std::string::npos) << c.width << "x" << c.height;
        EXPECT_NE(h.pc->local.find(c.profile_level_id), std::string::npos) << c.width << "x" << c.height;
        started.value()->stop();
    }
}

TEST(PublisherSession, StartsStreamsAndStopsWithDeleteAndClose) {
    // Has to exist before the start, as several of the lines checked below are written while
    // starting.
    log::Capture logs;
    HttpTestServer server(created_response());
    Harness h;
    h.ice_servers_json = R"([{"urls": ["turn:t.example?transport=tcp"], "username": "u", "credential": "p"}])";
    auto sink = std::make_shared<RecordingSink>();
    // Unlike in the failure test, the server is already running and belongs to the baseline,
    // because it is still running when the count is compared after the stop.
    const int threads_before = ot::thread_count();
    // Both this URL and the Location carry "secret", so one search of the log covers the endpoint
    // address and the resource address.
    auto started = start_publisher(sink, args_for(server.url("/whip?key=secret")), h.backend());
    ASSERT_TRUE(started.ok()) << started.error().full_text();
    auto session = std::move(started).value();

    // The offer: the local description keeps the original Opus line, the endpoint got the edited one.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("authorization"), "");
    EXPECT_NE(requests[0].body.find("a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1"),
              std::string::npos);
    // This search would also hit "sprop-stereo=1", so it shows that neither parameter was added to
    // the local description.
    EXPECT_EQ(h.pc->local.find("stereo=1"), std::string::npos);
    EXPECT_EQ(h.pc->remote, kAnswer);
    // The configured servers reach the connection; the offer carries what gathering found.
    EXPECT_EQ(h.seen_options.ice_servers, (std::vector<rtc::IceServer>{{{"turn:t.example?transport=tcp"}, "u", "p"}}));
    // The candidate has to stand directly before the audio section, which places it at the end of
    // the video section, with the end-of-candidates line right after it.
    EXPECT_NE(requests[0].body.find("\r\na=candidate:1 1 UDP 2015363327 192.0.2.7 50000 typ host\r\n"
                                    "a=end-of-candidates\r\nm=audio"),
              std::string::npos)
        << requests[0].body;
    // The relative Location is joined to the server's address and keeps its query, which the
    // DELETE further down must send back.
    EXPECT_EQ(session->resource_url(), server.url("/whip/resource/abc?token=secret"));

    // Media flows: the first unit handed over by the start, then more; the capture was asked for a keyframe.
    const uint64_t t = now_ns();
    // One frame later at 60 fps: a second divided by 60 is 16,666,667 ns.
    h.capture.video_tx.send(ot::video_unit(3000, t + 16'666'667));
    h.capture.audio_tx.send(ot::pcm(960 * 2, t));
    // One packet for the 500-sized unit sent by the capture start and three for the 3000-sized
    // one, which has to be split.
    ASSERT_TRUE(h.pc->video->wait_packets(1 + 3));
    // One packet for each 960 of PCM: one from the capture start and two from the buffer just
    // sent.
    ASSERT_TRUE(h.pc->audio->wait_packets(3));
    // Checked before any feedback is pushed, so this request comes from the start or the session
    // itself and not from the picture loss report below.
    EXPECT_TRUE(h.capture.shared->keyframe_requested.load());
    h.pc->video->push_feedback({{rtc::FeedbackKind::PictureLoss, 1, 2}});
    // The feedback is handled on another thread, so the log line is awaited for up to a second.
    for (int i = 0; i < 100 && !logs.contains("RTCP feedback requested keyframe"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(logs.count("[OrvelStream] RTCP feedback requested keyframe"), 1u);
    EXPECT_TRUE(logs.contains("[OrvelStream] capture ready: video first frame +"));
    EXPECT_TRUE(logs.contains("[OrvelStream] WHIP resource URL: http://127.0.0.1:"));
    EXPECT_FALSE(logs.contains("secret")) << "addresses are logged without path and query";

    session->stop();
    // Fetched again, since the earlier list was taken before the stop.
    requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].target, "/whip/resource/abc?token=secret");
    EXPECT_EQ(h.pc->closed.load(), 1);
    EXPECT_TRUE(h.capture.shared->stop_requested.load());
    EXPECT_EQ(logs.count("[OrvelStream] capture loop exiting"), 1u);
    // Compared while the session object still exists, so it is stop() that has to end the threads,
    // not the destructor.
    EXPECT_EQ(ot::thread_count(), threads_before) << "no task outlives the stop";
    EXPECT_TRUE(sink->snapshot().empty()) << "a stop reports no error";
    session->stop();  // a second stop does nothing
    EXPECT_EQ(server.requests().size(), 2u);
}

// What the session does with each kind of WHIP server: the token on every request of its origin,
// the answer's ICE servers handed to the connection, later candidates trickled where welcome.
TEST(PublisherSession, WhipServerBehaviours) {
    // Distinctive on purpose: every log record is searched for this text and for the credential of
    // the TURN link, and a common word could match by chance.
    const std::string token = "tok_Zq81mVx3Lp0A";
    const std::string turn_link =
        R"(<turn:turn.example.net?transport=udp>; rel="ice-server"; username="u"; credential="cred-secret")";
    struct Case {
        const char* name;
        std::string link;          // the 201's Link header, when set
        std::string patch_status;  // how PATCH is answered
        bool require_token;
        std::vector<rtc::IceServer> servers;  // handed to the connection
        // Expected only in the rows with a TURN link. The STUN row hands a server to the
        // connection as well but must cause no PATCH.
        bool patched;                         // a PATCH came
        std::string log_line;                 // expected once, when set
    };
    const Case cases[] = {
        {"bearer required", "", "204 No Content", true, {}, false, ""},
        {"Link STUN only",
         R"(<stun:stun.example.net>; rel="ice-server")",
         "204 No Content",
         false,
         {{{"stun:stun.example.net"}, "", ""}},
         false,
         ""},
        {"Link TURN: the relay candidate is trickled",
         turn_link,
         "204 No Content",
         false,
         {{{"turn:turn.example.net?transport=udp"}, "u", "cred-secret"}},
         true,
         ""},
        {"PATCH refused with 405: the session goes on",
         turn_link,
         "405 Method Not Allowed",
         false,
         {{{"turn:turn.example.net?transport=udp"}, "u", "cred-secret"}},
         true,
         "[OrvelStream] WHIP endpoint takes no trickled candidates; the session goes on with those of the offer"},
        {"malformed Link ignored",
         "turn:turn.example.net; rel=\"ice-server\"",
         "204 No Content",
         false,
         {},
         false,
         "[OrvelStream] WHIP answer: malformed Link header (a link must start with <)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture logs;
        HttpTestServer server([&](const orvel::testing::ReceivedRequest& r) {
            // Runs ahead of the method checks, so POST, PATCH and DELETE are all refused without
            // the token, and a start that omits it fails on its first request.
            if (c.require_token && r.header("authorization") != "Bearer " + token) {
                return http_response("401 Unauthorized", {}, "");
            }
            if (r.method == "PATCH") return http_response(c.patch_status, {}, "");
            if (r.method == "DELETE") return http_response("200 OK", {}, "");
            // The quotes are part of the entity tag, and the PATCH must return it with them in
            // If-Match.
            std::vector<std::string> headers = {"Location: /whip/resource/1", "ETag: \"v1\""};
            if (!c.link.empty()) headers.push_back("Link: " + c.link);
            return http_response("201 Created", headers, kAnswer);
        });
        Harness h;
        // The PATCH rows depend on this: their relay candidate has to come up after the offer, or
        // there would be nothing left to trickle.
        h.pc_options.gathering_open = true;
        commands::StartArgs args = args_for(server.url("/whip"));
        if (c.require_token) args.bearer_token = token;
        auto started = start_publisher(std::make_shared<RecordingSink>(), args, h.backend());
        ASSERT_TRUE(started.ok()) << started.error().full_text();
        EXPECT_EQ(h.pc->added_servers, c.servers);
        // Reads the server's list anew on each call, so it serves both for polling and for the
        // final check after the stop.
        auto find_patch = [&]() -> std::optional<orvel::testing::ReceivedRequest> {
            for (const auto& r : server.requests()) {
                if (r.method == "PATCH") return r;
            }
            return std::nullopt;
        };
        // Waits up to two seconds, and only where a PATCH is due. For the other rows its absence
        // is checked after the stop, when nothing more can be sent.
        for (int i = 0; i < 200 && c.patched && !find_patch(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (c.patched) {
            auto patch = find_patch();
            ASSERT_TRUE(patch);
            EXPECT_EQ(patch->target, "/whip/resource/1");
            EXPECT_EQ(patch->header("if-match"), "\"v1\"");
            EXPECT_EQ(patch->header("content-type"), "application/trickle-ice-sdpfrag");
            EXPECT_NE(patch->body.find("a=candidate:2 1 UDP 33562623 198.51.100.4 61000 typ relay"), std::string::npos);
            EXPECT_NE(patch->body.find("a=end-of-candidates"), std::string::npos);
            EXPECT_EQ(patch->body.find("192.0.2.7"), std::string::npos) << "the offer's candidate is not sent again";
        }
        if (!c.log_line.empty()) {
            // The line about a refused PATCH is written after the server has replied, so seeing
            // the request does not yet mean that the line is there.
            for (int i = 0; i < 200 && logs.count(c.log_line) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_EQ(logs.count(c.log_line), 1u);
        }
        started.value()->stop();
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().method, "DELETE") << "the session went on to its stop";
        EXPECT_EQ(find_patch().has_value(), c.patched);
        for (const auto& r : requests) {
            // Without a bearer token the header has to be empty on every request, so the rows
            // without a token check that nothing else is sent in its place.
            EXPECT_EQ(r.header("authorization"), c.require_token ? "Bearer " + token : "") << r.method;
        }
        // Comes after the stop, so the records of the DELETE are searched along with those of the
        // start and the trickling.
        for (const auto& record : logs.records()) {
            EXPECT_EQ(record.message.find("cred-secret"), std::string::npos) << record.message;
            EXPECT_EQ(record.message.find(token), std::string::npos) << record.message;
        }
    }
}

TEST(PublisherSession, FatalErrorIsReportedOnceAndStopStillDeletesAndCloses) {
    HttpTestServer server(created_response());
    Harness h;
    auto sink = std::make_shared<RecordingSink>();
    auto started = start_publisher(sink, args_for(server.url("/whip")), h.backend());
    ASSERT_TRUE(started.ok()) << started.error().full_text();
    auto session = std::move(started).value();

    h.capture.video_tx.reset();  // the video capture thread dies while live
    // The first error must be in the sink before the connection fails below. Otherwise either of
    // the two could win and the expected payload would depend on timing.
    for (int i = 0; i < 300 && sink->count("stream://error") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    h.pc->change_state(rtc::PeerConnectionState::Failed);  // a second fatal problem: dropped
    // Gives a wrongly reported second error time to arrive before the events are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto events = sink->snapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "stream://error");
    EXPECT_EQ(events[0].payload, "video pipeline stopped unexpectedly");
    // The flag is set by the fatal error alone, since stop() has not been called yet. The stop
    // must still send its DELETE and close the connection although the flag is already set.
    EXPECT_TRUE(session->done()->load());

    session->stop();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(h.pc->closed.load(), 1);
}

// Spawning fails after the endpoint has accepted the stream, so the start itself succeeds and the
// failure arrives as an event, as with any other fatal problem while live.
TEST(PublisherSession, ATaskThatCannotBeStartedEndsTheStreamWithOneError) {
    struct Case {
        const char* task;
        const char* error;
    };
    const Case cases[] = {
        {"orvelstream-vdrain", "video pipeline stopped unexpectedly"},
        {"orvelstream-vsend", "video send pipeline stopped unexpectedly"},
        {"orvelstream-adrain", "audio pipeline stopped unexpectedly"},
        {"orvelstream-stats",
         "cannot start the stream task orvelstream-stats: Resource temporarily unavailable (os error 11)"},
        {"orvelstream-rtcp",
         "cannot start the stream task orvelstream-rtcp: Resource temporarily unavailable (os error 11)"},
    };
    const int threads_before = ot::thread_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task);
        log::Capture logs;
        HttpTestServer server(created_response());
        Harness h;
        auto backend = h.backend();
        // Copied before the member is replaced; a call through backend.spawn_thread inside the new
        // function would call itself without end.
        const auto real_spawn = backend.spawn_thread;
        backend.spawn_thread = [&](const char* name, std::function<void()> body) -> Result<std::thread> {
            // The string_view makes this a comparison of the characters; two const char pointers
            // would be compared by address.
            if (std::string_view(name) == c.task) return Error("Resource temporarily unavailable (os error 11)");
            return real_spawn(name, std::move(body));
        };
        auto sink = std::make_shared<RecordingSink>();
        auto started = start_publisher(sink, args_for(server.url("/whip")), backend);
        ASSERT_TRUE(started.ok()) << started.error().full_text();
        auto session = std::move(started).value();
        for (int i = 0; i < 300 && sink->count("stream://error") == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing else follows
        auto events = sink->snapshot();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "stream://error");
        EXPECT_EQ(events[0].payload, c.error);
        EXPECT_EQ(logs.count(std::string("[OrvelStream] cannot start task ") + c.task +
                             ": Resource temporarily unavailable (os error 11)"),
                  1u);
        EXPECT_TRUE(session->done()->load());
        session->stop();
        EXPECT_EQ(h.pc->closed.load(), 1);
        EXPECT_TRUE(h.capture.shared->stop_requested.load());
    }
    EXPECT_EQ(ot::thread_count(), threads_before);
}

// Calls the handler directly with one sink and one flag for the whole sequence, so each step
// depends on the ones before it. The first Failed sets the flag, which is why the second adds no
// event.
TEST(ConnectionState, EventsFollowTheConnection) {
    struct Step {
        rtc::PeerConnectionState state;
        const char* event;  // "" for none
        nlohmann::json payload;
    };
    using S = rtc::PeerConnectionState;
    // Taken from the same function as the code under test, so this checks that the warning is sent
    // and not how it is worded.
    const nlohmann::json warning = network_disconnected_warning().to_json();
    const Step steps[] = {
        {S::New, "", nullptr},
        {S::Connecting, "", nullptr},
        {S::Connected, "stream://warning-clear", "network-disconnected"},  // although never raised
        {S::Disconnected, "stream://warning", warning},
        {S::Connected, "stream://warning-clear", "network-disconnected"},
        {S::Disconnected, "stream://warning", warning},
        {S::Failed, "stream://error",
         "Network connection failed and could not recover. Check your internet connection."},
        {S::Failed, "", nullptr},  // already errored
        {S::Closed, "", nullptr},
    };
    log::Capture logs;
    RecordingSink sink;
    std::atomic<bool> done{false};
    for (const auto& step : steps) {
        const size_t before = sink.snapshot().size();
        on_connection_state(sink, done, step.state);
        auto events = sink.snapshot();
        // The payload of such a step is not compared; its nullptr just fills the field.
        if (std::string(step.event).empty()) {
            EXPECT_EQ(events.size(), before) << rtc::state_name(step.state);
        } else {
            ASSERT_EQ(events.size(), before + 1) << rtc::state_name(step.state);
            EXPECT_EQ(events.back().name, step.event);
            EXPECT_EQ(events.back().payload, step.payload);
        }
        // The state is logged even when no event follows, including those that come after the
        // error.
        EXPECT_TRUE(logs.contains(std::string("[OrvelStream] peer connection state -> ") +
                                  std::string(rtc::state_name(step.state))));
    }
    EXPECT_TRUE(done.load());
}

TEST(StreamCommands, StartAndStopThroughTheCommandsWithThisPublisher) {
    HttpTestServer server(created_response());
    Harness h;
    WebrtcPublisher publisher(h.backend());
    commands::StreamState state;
    auto sink = std::make_shared<RecordingSink>();
    auto r = commands::start_stream(publisher, sink, state, args_for(server.url("/whip")));
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    EXPECT_TRUE(r.value().is_null());
    EXPECT_TRUE(state.holds_session());
    EXPECT_TRUE(commands::stop_stream(state).is_null());
    EXPECT_FALSE(state.holds_session());
    // The POST of the start and the DELETE of the stop: stop_stream has to end the session and not
    // merely let go of it.
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].method, "DELETE");

    Harness failing;
    failing.script.fail = true;
    WebrtcPublisher broken(failing.backend());
    // Uses the state that was just emptied and the same server. A failed start must leave it
    // empty, so that a later start is not taken for a second session.
    auto f = commands::start_stream(broken, sink, state, args_for(server.url("/whip")));
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().full_text(), "starting screen + audio capture: no display");
    EXPECT_FALSE(state.holds_session());
}

TEST(StartPublisher, RepeatedFailingStartsLeaveNoThreadOrDescriptor) {
    HttpTestServer server(http_response("500 Internal Server Error", {}, "down"));
    // One warm-up start, so lazily created process-wide things (resolver, TLS) are not counted.
    {
        Harness h;
        (void)start_publisher(std::make_shared<RecordingSink>(), args_for(server.url("/whip")), h.backend());
    }
    // Taken with the server running. The warm-up connection may still be closing on the server's
    // side and count here, so the final checks allow a lower number as well as an equal one.
    const int threads = ot::thread_count();
    const int fds = ot::fd_count();
    for (int i = 0; i < 20; ++i) {
        Harness h;
        auto r = start_publisher(std::make_shared<RecordingSink>(), args_for(server.url("/whip")), h.backend());
        ASSERT_FALSE(r.ok());
    }
    // The test server closes its side of a connection on its own thread, a moment later: give
    // counts a short while to settle. Twenty leaking starts would leave twenty of something.
    const auto settle = [](auto count, int baseline) {
        // Waits at most 100 x 20 ms = 2 s and stops as soon as the count is back at the baseline.
        // The count is read once more for the result, so a real leak still shows after the wait.
        for (int i = 0; i < 100 && count() > baseline; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return count();
    };
    EXPECT_LE(settle(ot::thread_count, threads), threads);
    EXPECT_LE(settle(ot::fd_count, fds), fds);
}
