// `orvelstream publish` and the publisher session against the werift WHIP receiver, on a virtual
// desktop (Xvfb, PulseAudio with a null sink playing a tone). Everything here is real: capture,
// encoders, webrtcbin, HTTP, and a WebRTC peer of another stack.
#include <signal.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/stream_commands.h"
#include "core/clock.h"
#include "core/log.h"
#include "support/child_process.h"
#include "support/desktop.h"
#include "support/files.h"
#include "webrtc_pub/publisher/fakes.h"
#include "webrtc_pub/publisher_session.h"
#include "webrtc_pub/rtc/whip_receiver_fixture.h"

using namespace std::chrono_literals;
using orvel::testing::read_file;
using orvel::testing::RecordingSink;
using orvel::testing::WhipReceiver;
namespace ot = orvel::testing;

namespace {

std::string run_capture(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// `orvelstream publish ...` as a child process; standard error goes to a file.
class Publish {
public:
    Publish(std::vector<std::string> args, const std::string& stderr_path) : stderr_path_(stderr_path) {
        args.insert(args.begin(), {ot::binary_dir() + "/orvelstream", "publish"});
        auto started = ot::spawn_logged(args, stderr_path);
        if (started.ok())
            process_ = std::move(started).value();
        else
            ADD_FAILURE() << started.error().full_text();
    }
    ~Publish() { process_.kill(); }
    // The exit code, or -1 when it did not end within `limit`.
    int wait(std::chrono::milliseconds limit) { return process_.wait(limit); }
    void signal(int sig) { process_.signal(sig); }
    pid_t pid() const { return process_.pid(); }
    std::string err() const { return read_file(stderr_path_); }

private:
    ot::ChildProcess process_;
    std::string stderr_path_;
};

// Power of `freq` in mono float samples (Goertzel), normalised by the sample count.
double tone_power(const std::vector<float>& x, double freq, double rate = 48000) {
    const double w = 2 * M_PI * freq / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(x.size());
}

class PublishE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto desktop = ot::StreamingDesktop::start(1920, 1080);
        ASSERT_TRUE(desktop.ok()) << desktop.error().full_text();
        desktop_ = std::move(desktop).value().release();
    }
    static void TearDownTestSuite() { delete desktop_; }
    std::string temp_path(const std::string& name) {
        return ::testing::TempDir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
               name;
    }

    static ot::StreamingDesktop* desktop_;
};
ot::StreamingDesktop* PublishE2e::desktop_ = nullptr;

// Waits until the process has `expected` threads again (threads end a little after they are
// told to); returns the last count.
int settle_threads(int expected) {
    int n = ot::thread_count();
    for (int i = 0; i < 100 && n != expected; ++i) {
        std::this_thread::sleep_for(30ms);
        n = ot::thread_count();
    }
    return n;
}

uint64_t video_frames(const nlohmann::json& s) {
    static const auto pointer = nlohmann::json::json_pointer("/tracks/video/frames");
    return s.contains(pointer) && s[pointer].is_number() ? s[pointer].get<uint64_t>() : 0;
}
uint64_t audio_packets(const nlohmann::json& s) {
    static const auto pointer = nlohmann::json::json_pointer("/tracks/audio/packets");
    return s.contains(pointer) && s[pointer].is_number() ? s[pointer].get<uint64_t>() : 0;
}

}  // namespace

TEST_F(PublishE2e, BothTracksArriveDecodeAndTheStopDeletesTheResource) {
    auto started = WhipReceiver::start();
    ASSERT_TRUE(started.ok()) << started.error().full_text();
    auto& receiver = *started.value();
    Publish publish({"--whip-url", receiver.whip_url(), "--quality", "p1080", "--duration", "17"}, temp_path("stderr"));

    auto flowing = [](const nlohmann::json& s) { return video_frames(s) > 30 && audio_packets(s) > 10; };
    const auto at_start = receiver.wait_for(flowing, 15s);
    ASSERT_TRUE(flowing(at_start)) << at_start.dump() << "\n" << publish.err();

    // The stream runs in the streaming process, which never loads the window's libraries.
    const std::string proc = "/proc/" + std::to_string(publish.pid());
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/exe"),
              std::filesystem::canonical(std::filesystem::path(ot::binary_dir()) / "orvelstream-publish"));
    const std::string maps = read_file(proc + "/maps");
    for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3"}) {
        EXPECT_EQ(maps.find(library), std::string::npos) << library;
    }

    // Frame rate over ten seconds, as the receiver counts whole frames.
    auto first = receiver.summary();
    ASSERT_TRUE(first.ok());
    const uint64_t t1 = orvel::now_ns();
    std::this_thread::sleep_for(5s);

    // Picture-loss requests: each is answered with a keyframe.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(receiver.request_keyframes(1, "pli").ok());
        std::this_thread::sleep_for(400ms);
    }
    std::this_thread::sleep_for(5s - 1200ms);
    auto second = receiver.summary();
    ASSERT_TRUE(second.ok());
    const double seconds = static_cast<double>(orvel::now_ns() - t1) / 1e9;
    const double fps = static_cast<double>(video_frames(second.value()) - video_frames(first.value())) / seconds;
    std::printf("frames per second at the receiver over %.1f s: %.1f\n", seconds, fps);
    EXPECT_GE(fps, 55.0);

    const auto& plis = second.value()["plis"];
    ASSERT_EQ(plis.size(), 3u);
    int quick = 0;
    for (const auto& p : plis) {
        ASSERT_FALSE(p["latency_ms"].is_null()) << "no keyframe followed a picture-loss request: " << p.dump();
        std::printf("picture loss -> keyframe: %.1f ms\n", p["latency_ms"].get<double>());
        quick += p["latency_ms"].get<double>() <= 100.0;
    }
    // Each request is answered at the capture's next tick; one slow answer on a loaded machine is
    // tolerated, a habit of slow answers is not.
    EXPECT_GE(quick, 2);

    const int code = publish.wait(20s);
    const std::string err = publish.err();
    EXPECT_EQ(code, 0) << err;
    size_t keyframe_lines = 0;
    for (size_t pos = 0; (pos = err.find("[OrvelStream] RTCP feedback requested keyframe", pos)) != std::string::npos;
         ++pos) {
        ++keyframe_lines;
    }
    EXPECT_GE(keyframe_lines, 3u);
    EXPECT_NE(err.find("{\"event\":\"stream://warning-clear\",\"payload\":\"network-disconnected\"}"),
              std::string::npos);
    EXPECT_EQ(err.find("stream://error"), std::string::npos) << err;

    auto last = receiver.stop();
    ASSERT_TRUE(last.ok()) << last.error().full_text();
    EXPECT_TRUE(last.value()["delete_received"].get<bool>());
    for (const char* kind : {"video", "audio"}) {
        const auto& t = last.value()["tracks"][kind];
        EXPECT_TRUE(t["ssrc_ok"].get<bool>()) << kind;
        EXPECT_TRUE(t["pt_ok"].get<bool>()) << kind;
    }

    // The recording decodes at the fitted size (the 1920x1080 screen fits p1080 as it is).
    const std::string video = receiver.out_dir() + "/video.h264";
    const std::string probe = run_capture(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=width,height,nb_read_frames -of csv=p=0 '" +
        video + "' 2>/dev/null");
    int w = 0, h = 0;
    long frames = 0;
    // The decoder's complaints (if any) go to standard error; the figures are the one line here.
    ASSERT_EQ(std::sscanf(probe.c_str(), "%d,%d,%ld", &w, &h, &frames), 3)
        << probe << run_capture("ffprobe -v error -count_frames '" + video + "' 2>&1 | head -n 20");
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    EXPECT_GT(frames, 55L * 10);

    // The sound decodes and carries the 440 Hz tone.
    const std::string audio = receiver.out_dir() + "/audio.ogg";
    const std::string pcm = run_capture("ffmpeg -v error -i '" + audio + "' -ac 1 -ar 48000 -f f32le - 2>/dev/null");
    ASSERT_GT(pcm.size(), 48000u * 4 * 5) << "at least five seconds of sound";
    std::vector<float> samples(pcm.size() / 4);
    std::memcpy(samples.data(), pcm.data(), samples.size() * 4);
    std::vector<float> middle(samples.begin() + static_cast<long>(samples.size() / 4),
                              samples.begin() + static_cast<long>(samples.size() * 3 / 4));
    double rms = 0;
    for (float v : middle) rms += v * v;
    rms = std::sqrt(rms / static_cast<double>(middle.size()));
    EXPECT_GT(rms, 0.1);
    EXPECT_GT(tone_power(middle, 440), 100 * tone_power(middle, 1000));
    EXPECT_GT(tone_power(middle, 440), 100 * tone_power(middle, 300));
}

TEST_F(PublishE2e, RefusedOffersEndTheCommandWithTheDocumentedText) {
    struct Case {
        const char* mode;
        const char* text;
    };
    const Case cases[] = {
        {"401", "WHIP POST offer status 401 Unauthorized: invalid token"},
        {"500", "WHIP POST offer status 500 Internal Server Error: ingest exploded"},
        {"no-location", "WHIP POST missing Location header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto started = WhipReceiver::start({"--post-mode", c.mode});
        ASSERT_TRUE(started.ok()) << started.error().full_text();
        Publish publish({"--whip-url", started.value()->whip_url()}, temp_path(c.mode));
        EXPECT_EQ(publish.wait(30s), 1);
        const std::string err = publish.err();
        EXPECT_NE(err.find(std::string("\n") + c.text + "\n"), std::string::npos) << err;
        EXPECT_NE(err.find("[OrvelStream/win] capture stopped"), std::string::npos) << "capture released";
        auto summary = started.value()->stop();
        ASSERT_TRUE(summary.ok());
        EXPECT_EQ(summary.value()["post_count"], 1);
        EXPECT_FALSE(summary.value()["delete_received"].get<bool>());
    }
}

TEST_F(PublishE2e, CtrlCStopsCleanlyWithTheDelete) {
    auto started = WhipReceiver::start();
    ASSERT_TRUE(started.ok()) << started.error().full_text();
    auto& receiver = *started.value();
    Publish publish({"--whip-url", receiver.whip_url(), "--quality", "p540"}, temp_path("stderr"));
    auto flowing = [](const nlohmann::json& s) { return video_frames(s) > 10; };
    ASSERT_TRUE(flowing(receiver.wait_for(flowing, 15s))) << publish.err();
    publish.signal(SIGINT);
    const int code = publish.wait(10s);
    EXPECT_EQ(code, 0) << publish.err();
    auto summary = receiver.stop();
    ASSERT_TRUE(summary.ok());
    EXPECT_TRUE(summary.value()["delete_received"].get<bool>());
    EXPECT_NE(publish.err().find("[OrvelStream] capture loop exiting"), std::string::npos);
}

// The command line's endpoint goes the same way as the window's own server: the address and the
// token from their files reach the server, the token on the POST and the DELETE, never the log.
TEST_F(PublishE2e, TheTokenFileReachesTheServerOnThePostAndTheDeleteOnly) {
    const std::string token = "tok_Cli5hQ2xLm7Zp3W";
    const std::string token_file = temp_path("token");
    std::ofstream(token_file) << token << "\n";
    auto started = WhipReceiver::start({"--bearer-token-file", token_file});
    ASSERT_TRUE(started.ok()) << started.error().full_text();
    auto& receiver = *started.value();
    const std::string url_file = temp_path("url");
    std::ofstream(url_file) << receiver.whip_url() << "/s3cret-stream\n";
    Publish publish(
        {"--whip-url-file", url_file, "--bearer-token-file", token_file, "--quality", "p540", "--duration", "3"},
        temp_path("stderr"));
    EXPECT_EQ(publish.wait(30s), 0) << publish.err();
    auto summary = receiver.stop();
    ASSERT_TRUE(summary.ok());
    std::vector<std::string> requests;
    for (const auto& r : summary.value()["whip_requests"])
        requests.push_back(r.value("method", "") + " " + r.value("authorization", ""));
    EXPECT_EQ(requests, (std::vector<std::string>{"POST token", "DELETE token"})) << summary.value().dump();
    EXPECT_GT(video_frames(summary.value()), 0u);
    EXPECT_EQ(publish.err().find(token), std::string::npos);
    EXPECT_EQ(publish.err().find("s3cret-stream"), std::string::npos);
}

// In the process itself, so that what a session leaves behind can be counted.
TEST_F(PublishE2e, FailedStartsAndStopsLeaveNoThreadOrDescriptorBehind) {
    orvel::webrtc_pub::PublisherBackend backend = orvel::webrtc_pub::PublisherBackend::real();
    backend.stun_server.clear();  // nothing outside this machine is reachable
    backend.post_options.time_limit = 1500ms;
    orvel::webrtc_pub::WebrtcPublisher publisher(backend);
    orvel::commands::StreamState state;
    auto sink = std::make_shared<RecordingSink>();
    auto args = [](const std::string& url) {
        orvel::commands::StartArgs a;
        a.whip_url = url;
        a.quality = orvel::Quality::p540;
        return a;
    };

    // GLib keeps idle pool threads for reuse (GStreamer's streaming threads among them); without
    // that cache every thread left over is one that something forgot to end.
    g_thread_pool_set_max_unused_threads(0);
    // Warm-up: process-wide helpers (GStreamer's registry and system clock, the resolver) start
    // once, with the first stream.
    auto flowing = [](const nlohmann::json& s) { return video_frames(s) > 10; };
    {
        auto receiver = WhipReceiver::start();
        ASSERT_TRUE(receiver.ok());
        auto started = orvel::commands::start_stream(publisher, sink, state, args(receiver.value()->whip_url()));
        ASSERT_TRUE(started.ok()) << started.error().full_text();
        ASSERT_TRUE(flowing(receiver.value()->wait_for(flowing, 15s)));
        orvel::commands::stop_stream(state);
    }
    std::this_thread::sleep_for(500ms);
    const int threads = ot::thread_count();
    const std::string names = ot::thread_names();
    const int fds = ot::fd_count();

    struct Case {
        const char* mode;
        const char* text_start;
    };
    const Case faults[] = {
        {"401", "WHIP POST offer status 401 Unauthorized: invalid token"},
        {"hang", "WHIP POST offer failed: "},
        {"no-location", "WHIP POST missing Location header"},
    };
    for (const auto& c : faults) {
        SCOPED_TRACE(c.mode);
        {
            auto receiver = WhipReceiver::start({"--post-mode", c.mode});
            ASSERT_TRUE(receiver.ok());
            auto r = orvel::commands::start_stream(publisher, sink, state, args(receiver.value()->whip_url()));
            ASSERT_FALSE(r.ok());
            EXPECT_TRUE(r.error().full_text().starts_with(c.text_start)) << r.error().full_text();
            EXPECT_FALSE(state.holds_session());
        }
        EXPECT_EQ(settle_threads(threads), threads) << names << "\n" << ot::thread_names();
        EXPECT_EQ(ot::fd_count(), fds);
    }

    // A stream that ran and was stopped leaves nothing either.
    {
        auto receiver = WhipReceiver::start();
        ASSERT_TRUE(receiver.ok());
        auto started = orvel::commands::start_stream(publisher, sink, state, args(receiver.value()->whip_url()));
        ASSERT_TRUE(started.ok()) << started.error().full_text();
        ASSERT_TRUE(flowing(receiver.value()->wait_for(flowing, 15s)));
        orvel::commands::stop_stream(state);
        auto summary = receiver.value()->stop();
        ASSERT_TRUE(summary.ok());
        EXPECT_TRUE(summary.value()["delete_received"].get<bool>());
    }
    EXPECT_EQ(settle_threads(threads), threads) << names << "\n" << ot::thread_names();
    EXPECT_EQ(ot::fd_count(), fds);
    EXPECT_TRUE(sink->snapshot().size() >= 1) << "the connection's clear events";
    EXPECT_EQ(sink->count("stream://error"), 0u);
}

// The peer's silence is noticed by the WebRTC layer (no RTCP for a while: disconnected, later
// failed); the limits are shortened here so the test stays short.
TEST_F(PublishE2e, ReceiverGoneMidStreamGivesTheNetworkWarningThenOneError) {
    g_thread_pool_set_max_unused_threads(0);
    orvel::webrtc_pub::PublisherBackend backend = orvel::webrtc_pub::PublisherBackend::real();
    backend.create_peer_connection = [](const orvel::rtc::PeerConnection::Options&) {
        orvel::rtc::PeerConnection::Options options;  // no STUN server: nothing outside is reachable
        options.disconnected_after = 2s;
        options.failed_after = 4s;
        return orvel::rtc::PeerConnection::create(options);
    };
    orvel::webrtc_pub::WebrtcPublisher publisher(backend);
    orvel::commands::StreamState state;
    auto sink = std::make_shared<RecordingSink>();
    orvel::commands::StartArgs args;
    args.quality = orvel::Quality::p540;
    // GStreamer's system clock thread lives for the rest of the process once a stream has run.
    auto session_threads = [] {
        const std::string names = ot::thread_names();
        return ot::thread_count() - (names.find("GstSystemClock") != std::string::npos ? 1 : 0);
    };
    const int threads = session_threads();
    orvel::log::Capture logs;
    // The receiver goes away while live: the network warning, then exactly one error.
    {
        auto receiver = WhipReceiver::start();
        ASSERT_TRUE(receiver.ok());
        args.whip_url = receiver.value()->whip_url();
        auto r = orvel::commands::start_stream(publisher, sink, state, args);
        ASSERT_TRUE(r.ok()) << r.error().full_text();
        auto flowing = [](const nlohmann::json& s) { return video_frames(s) > 10; };
        ASSERT_TRUE(flowing(receiver.value()->wait_for(flowing, 15s)));
        const size_t before = sink->snapshot().size();
        (void)receiver.value()->stop();
        receiver.value().reset();
        for (int i = 0; i < 200 && sink->count("stream://error") == 0; ++i) std::this_thread::sleep_for(100ms);
        std::this_thread::sleep_for(500ms);
        auto events = sink->snapshot();
        events.erase(events.begin(), events.begin() + static_cast<long>(before));
        std::vector<std::string> names;
        for (const auto& e : events) names.push_back(e.name + " " + e.payload.dump());
        ASSERT_EQ(sink->count("stream://error"), 1u) << ::testing::PrintToString(names);
        ASSERT_GE(events.size(), 2u) << ::testing::PrintToString(names);
        EXPECT_EQ(events.front().name, "stream://warning");
        EXPECT_EQ(events.front().payload["id"], "network-disconnected");
        EXPECT_EQ(events.back().name, "stream://error");
        EXPECT_EQ(events.back().payload,
                  "Network connection failed and could not recover. Check your internet connection.");
        EXPECT_TRUE(state.holds_session()) << "the session stays stored until stop_stream";
        EXPECT_TRUE(logs.contains("[OrvelStream] capture loop exiting")) << "the error ended the session's tasks";
        orvel::commands::stop_stream(state);
        EXPECT_TRUE(logs.contains("[OrvelStream] WHIP DELETE failed: ")) << "the endpoint is gone; the stop goes on";
    }
    int now = session_threads();
    for (int i = 0; i < 100 && now != threads; ++i) {
        std::this_thread::sleep_for(30ms);
        now = session_threads();
    }
    EXPECT_EQ(now, threads) << ot::thread_names();
}
