// A stream on a bad network: the real publisher (in this process, through the stream commands)
// streams a virtual desktop through the UDP impairment relay to a real receiver — Chromium, which
// plays it as a viewer's browser does, or the werift receiver where only the sender's side
// matters. Loss with jitter, a short cut, and a cut past the point where the connection is given up.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "commands/stream_commands.h"
#include "core/log.h"
#include "support/desktop.h"
#include "support/impairment_relay.h"
#include "support/wait.h"
#include "webrtc_pub/publisher/fakes.h"
#include "webrtc_pub/publisher_session.h"
#include "webrtc_pub/rtc/browser_receiver_fixture.h"
#include "webrtc_pub/rtc/whip_receiver_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace ot = orvel::testing;
using nlohmann::json;
using orvel::testing::RecordingSink;
using orvel::testing::wait_until;

double num(const json& j, const char* track, const char* key) {
    if (!j.contains(track) || !j[track].is_object() || !j[track].contains(key) || !j[track][key].is_number()) return 0;
    return j[track][key].get<double>();
}

// Video units the sender counted in the statistics lines logged so far.
uint64_t units_logged(const orvel::log::Capture& logs, size_t& lines) {
    static const std::regex unit_count(R"(\[OrvelStream\] stats: video (\d+) fps)");
    uint64_t units = 0;
    lines = 0;
    for (const auto& r : logs.records()) {
        std::smatch m;
        if (std::regex_search(r.message, m, unit_count)) {
            units += std::stoull(m[1]);
            ++lines;
        }
    }
    return units;
}

class NetworkE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto desktop = ot::StreamingDesktop::start(1280, 720);
        ASSERT_TRUE(desktop.ok()) << desktop.error().full_text();
        desktop_ = std::move(desktop).value().release();
    }
    static void TearDownTestSuite() { delete desktop_; }

    // Starts the stream (p540: light on a shared machine) to `whip_url`.
    orvel::Result<orvel::commands::Json> start(const std::string& whip_url) {
        orvel::commands::StartArgs args;
        args.access_token = "unused";
        args.whip_url = whip_url;
        args.quality = orvel::Quality::p540;
        return orvel::commands::start_stream(publisher_, sink_, state_, args);
    }

    // Chromium behind the impairment relay, playing our stream: where most cases start from. The
    // relay impairs the link from the start when `from_start` says so.
    struct Viewer {
        std::unique_ptr<ot::BrowserReceiver> browser;
        std::unique_ptr<ot::ImpairmentRelay> relay;
    };
    void play_through_relay(Viewer& out, const ot::Impairment& from_start = {}) {
        auto browser = ot::BrowserReceiver::start();
        ASSERT_TRUE(browser.ok()) << browser.error().full_text();
        auto relay = ot::ImpairmentRelay::start(browser.value()->whip_url());
        ASSERT_TRUE(relay.ok()) << relay.error().full_text();
        relay.value()->set(from_start);
        auto started = start(relay.value()->whip_url());
        ASSERT_TRUE(started.ok()) << started.error().full_text();
        ASSERT_TRUE(browser_plays(*browser.value(), 60, 30s)) << "the browser never played";
        out.browser = std::move(browser).value();
        out.relay = std::move(relay).value();
    }

    // Waits until the browser has played `frames` frames.
    static bool browser_plays(ot::BrowserReceiver& browser, double frames, std::chrono::milliseconds limit) {
        return wait_until(
            [&] {
                auto s = browser.stats();
                return s.ok() && num(s.value(), "video", "framesDecoded") >= frames;
            },
            limit);
    }

    std::vector<std::string> event_names(size_t from = 0) {
        std::vector<std::string> names;
        auto events = sink_->snapshot();
        for (size_t i = from; i < events.size(); ++i) names.push_back(events[i].name + " " + events[i].payload.dump());
        return names;
    }

    // The connection's own events (its warning, its clear and the errors) since `from`: the
    // capture's health warnings may come and go meanwhile on a busy machine.
    std::vector<std::string> network_events(size_t from) {
        std::vector<std::string> found;
        for (auto& e : event_names(from)) {
            if (e.find("network-disconnected") != std::string::npos || e.starts_with("stream://error"))
                found.push_back(e);
        }
        return found;
    }

    static ot::StreamingDesktop* desktop_;
    orvel::webrtc_pub::WebrtcPublisher publisher_;
    orvel::commands::StreamState state_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

ot::StreamingDesktop* NetworkE2e::desktop_ = nullptr;

// 5 % of the packets lost in each direction, 30 +- 15 ms of delay: the receiver asks for the lost
// video packets again (NACK), gets them, and keeps playing.
TEST_F(NetworkE2e, LostPacketsAreSentAgainAndTheBrowserKeepsPlaying) {
    orvel::log::Capture logs;
    Viewer viewer;
    ASSERT_NO_FATAL_FAILURE(play_through_relay(viewer, {.loss = 0.05, .delay_ms = 30, .jitter_ms = 15}));

    size_t lines_before = 0, lines_after = 0;
    auto first = viewer.browser->take();
    const uint64_t units_before = units_logged(logs, lines_before);
    const auto relay_before = viewer.relay->counters();
    std::this_thread::sleep_for(15s);
    auto last = viewer.browser->take();
    const uint64_t units_after = units_logged(logs, lines_after);
    const auto relay_after = viewer.relay->counters();
    orvel::commands::stop_stream(state_);
    ASSERT_TRUE(first.ok() && last.ok());
    const json& a = first.value();
    const json& b = last.value();

    // The network did lose packets, and the receiver asked for them again...
    EXPECT_GT(relay_after.up_lost - relay_before.up_lost, 20u);
    const double nacks = num(b, "video", "nackCount") - num(a, "video", "nackCount");
    EXPECT_GT(nacks, 0) << b.dump();
    // ... and got them: what stays lost is a small part of the 5 % (a resend can be lost too).
    const double lost = num(b, "video", "packetsLost") - num(a, "video", "packetsLost");
    const double received = num(b, "video", "packetsReceived") - num(a, "video", "packetsReceived");
    EXPECT_LT(lost / (lost + received), 0.025) << "lost " << lost << " of " << lost + received;
    // The browser gets nearly every frame that was sent whole (a frame it could not complete
    // would be skipped), decodes what it gets unless its own machine is too busy, and the picture
    // never stands still for a second.
    const double complete = num(b, "video", "framesReceived") - num(a, "video", "framesReceived");
    const double decoded = num(b, "video", "framesDecoded") - num(a, "video", "framesDecoded");
    const double dropped = num(b, "video", "framesDropped") - num(a, "video", "framesDropped");
    const double sent = static_cast<double>(units_after - units_before);
    std::cout << "sent " << sent << " frames; the browser completed " << complete << ", decoded " << decoded
              << " and dropped " << dropped << std::endl;
    ASSERT_GT(lines_after - lines_before, 10u) << "the sender's statistics lines";
    EXPECT_GE(complete, 0.95 * sent) << "completed " << complete << " of " << sent << " sent";
    EXPECT_GE(decoded + dropped, 0.95 * complete);
    EXPECT_LT(b["measured"]["maxGapMs"].get<double>(), 1000.0) << b["measured"].dump();
    EXPECT_EQ(sink_->count("stream://error"), 0u) << ::testing::PrintToString(event_names());
}

// The link goes away for 3 s: the network warning, its clear when the link is back, and the
// picture again, from a keyframe (asked for as the connection came back; the receiver would ask
// too, but it no longer needs to). How soon is a figure of the browser benchmark (--cut 3): on a
// busy machine the browser's own decoding sets it as much as the sender does.
TEST_F(NetworkE2e, AShortCutWarnsThenClearsAndThePictureComesBack) {
    orvel::log::Capture logs;
    Viewer viewer;
    ASSERT_NO_FATAL_FAILURE(play_through_relay(viewer));
    std::this_thread::sleep_for(1s);
    const size_t events_before = sink_->snapshot().size();

    viewer.relay->cut_for(3s);
    const auto link_back = std::chrono::steady_clock::now() + 3s;
    std::this_thread::sleep_for(2900ms);
    const json frozen = viewer.browser->stats().value();
    const double frozen_at = num(frozen, "video", "framesDecoded");
    // The picture is back once the browser decodes frames again.
    std::chrono::steady_clock::time_point picture_back{};
    json back;
    ASSERT_TRUE(wait_until(
        [&] {
            auto s = viewer.browser->stats();
            if (s.ok() && num(s.value(), "video", "framesDecoded") > frozen_at + 5) {
                picture_back = std::chrono::steady_clock::now();
                back = s.value();
                return true;
            }
            return false;
        },
        15s))
        << "the browser never played again";
    ASSERT_TRUE(wait_until([&] { return network_events(events_before).size() >= 2; }, 10s))
        << ::testing::PrintToString(event_names(events_before));
    std::this_thread::sleep_for(500ms);
    orvel::commands::stop_stream(state_);

    const auto back_after = std::chrono::duration_cast<std::chrono::milliseconds>(picture_back - link_back);
    std::cout << "the picture came back " << back_after.count() << " ms after the link" << std::endl;
    EXPECT_GT(num(back, "video", "keyFramesDecoded"), num(frozen, "video", "keyFramesDecoded"))
        << "it came back from a keyframe";
    const json warning = orvel::webrtc_pub::network_disconnected_warning().to_json();
    const std::vector<std::string> expected = {"stream://warning " + warning.dump(),
                                               "stream://warning-clear \"network-disconnected\""};
    EXPECT_EQ(network_events(events_before), expected);
}

// An uplink slower than the stream: the sender learns it from the receiver's feedback, the stream
// follows it down (a lower bitrate and frame rate), and the browser keeps playing a current picture
// without freezing; once the link is free again the frame rate and bitrate come back.
TEST_F(NetworkE2e, ACappedUplinkKeepsThePictureMovingAndTheRateComesBackWhenTheCapLifts) {
    orvel::log::Capture logs;
    Viewer viewer;
    ASSERT_NO_FATAL_FAILURE(play_through_relay(viewer));
    // The rate lines the sender logged so far, newest last.
    static const std::regex rate_line(R"(\[OrvelStream\] rate: .* encoder (\d+) kbit/s at (\d+) fps)");
    auto last_rate = [&]() -> std::pair<uint32_t, uint32_t> {
        std::pair<uint32_t, uint32_t> last{0, 0};
        for (const auto& r : logs.records()) {
            std::smatch m;
            if (std::regex_search(r.message, m, rate_line)) last = {std::stoul(m[1]), std::stoul(m[2])};
        }
        return last;
    };

    // A third of the preset's 2.5 Mbit/s: the stream comes down to fit it, its frame rate too.
    viewer.relay->set({.rate_kbps = 300});
    ASSERT_TRUE(wait_until([&] { return last_rate().second < 60 && last_rate().first < 300; }, 20s))
        << "the stream never followed the cap; last rate " << last_rate().first << " kbit/s";
    std::this_thread::sleep_for(3s);  // what was queued before drains
    const json before = viewer.browser->stats().value();
    std::this_thread::sleep_for(6s);
    const json after = viewer.browser->stats().value();
    // Before the stream followed its path it froze for seconds at a time, a dozen times in half a
    // minute; once it has found the cap, none.
    EXPECT_EQ(num(after, "video", "freezeCount") - num(before, "video", "freezeCount"), 0) << "freezes at the cap";
    EXPECT_GT(num(after, "video", "framesDecoded") - num(before, "video", "framesDecoded"), 6 * 10.0)
        << "at least 10 pictures a second keep coming";

    viewer.relay->set({});
    EXPECT_TRUE(wait_until(
        [&] {
            return last_rate() == std::pair<uint32_t, uint32_t>{2500, 60};
        },
        35s))
        << "back to the preset's bitrate and frame rate; last " << last_rate().first << " kbit/s at "
        << last_rate().second << " fps";
    orvel::commands::stop_stream(state_);
    EXPECT_EQ(sink_->count("stream://error"), 0u);
}

// An uplink slower than the stream at its floor: the upload warning is raised, since nothing but
// the user can fix that; once the link is fast again the warning clears.
TEST_F(NetworkE2e, AnUplinkBelowTheStreamsFloorRaisesTheUploadWarningUntilItIsFastAgain) {
    orvel::log::Capture logs;
    Viewer viewer;
    ASSERT_NO_FATAL_FAILURE(play_through_relay(viewer));
    const size_t events_before = sink_->snapshot().size();

    // About half of what the stream sends (its sound alone takes some 250 kbit/s).
    const json warning = orvel::webrtc_pub::upload_backpressure_warning().to_json();
    const std::string raise = "stream://warning " + warning.dump();
    const std::string clear = "stream://warning-clear \"upload-backpressure\"";
    // The upload warning's events, in order (the fewer pictures sent may raise the encoder's too).
    auto upload_events = [&] {
        std::vector<std::string> found;
        for (auto& e : event_names(events_before)) {
            if (e == raise || e == clear) found.push_back(e);
        }
        return found;
    };
    viewer.relay->set({.rate_kbps = 100});
    ASSERT_TRUE(wait_until([&] { return !upload_events().empty(); }, 30s))
        << ::testing::PrintToString(event_names(events_before));
    EXPECT_GT(viewer.relay->counters().up_overflow, 0u) << "the link was the limit";

    viewer.relay->set({});
    ASSERT_TRUE(wait_until([&] { return upload_events().size() >= 2; }, 60s))
        << ::testing::PrintToString(event_names(events_before));
    const double played = num(viewer.browser->stats().value(), "video", "framesDecoded");
    EXPECT_TRUE(browser_plays(*viewer.browser, played + 60, 10s)) << "the picture moves again";
    orvel::commands::stop_stream(state_);
    EXPECT_EQ(upload_events(), (std::vector<std::string>{raise, clear}));
    EXPECT_EQ(sink_->count("stream://error"), 0u);
}

// The link goes away for good: the network warning, then — once the connection is given up,
// 30 s after the receiver fell silent — exactly one error, and the stop still ends everything.
TEST_F(NetworkE2e, ACutPastTheFailureLimitEndsTheStreamWithOneErrorAndAStopEndsItCleanly) {
    g_thread_pool_set_max_unused_threads(0);
    auto session_threads = [] {
        const std::string names = ot::thread_names();
        return ot::thread_count() - (names.find("GstSystemClock") != std::string::npos ? 1 : 0);
    };
    auto receiver = ot::WhipReceiver::start();
    ASSERT_TRUE(receiver.ok()) << receiver.error().full_text();
    auto relay = ot::ImpairmentRelay::start(receiver.value()->whip_url());
    ASSERT_TRUE(relay.ok()) << relay.error().full_text();
    const int threads = session_threads();
    orvel::log::Capture logs;
    auto started = start(relay.value()->whip_url());
    ASSERT_TRUE(started.ok()) << started.error().full_text();
    auto flowing = [](const json& s) { return s["tracks"]["video"]["frames"].get<int>() > 30; };
    ASSERT_TRUE(flowing(receiver.value()->wait_for(flowing, 20s)));
    const size_t events_before = sink_->snapshot().size();

    relay.value()->cut(true);
    ASSERT_TRUE(wait_until([&] { return sink_->count("stream://error") > 0; }, 45s))
        << ::testing::PrintToString(event_names(events_before));
    std::this_thread::sleep_for(1s);  // nothing else follows
    const json warning = orvel::webrtc_pub::network_disconnected_warning().to_json();
    const std::vector<std::string> expected = {
        "stream://warning " + warning.dump(),
        "stream://error \"Network connection failed and could not recover. Check your internet connection.\""};
    EXPECT_EQ(network_events(events_before), expected);
    EXPECT_TRUE(state_.holds_session()) << "the session stays stored until stop_stream";
    EXPECT_TRUE(wait_until([&] { return logs.contains("[OrvelStream] capture loop exiting"); }, 2s));

    orvel::commands::stop_stream(state_);
    EXPECT_FALSE(logs.contains("WHIP DELETE failed")) << "the DELETE still reached the endpoint";
    EXPECT_TRUE(receiver.value()
                    ->wait_for([](const json& s) { return s["delete_received"].get<bool>(); }, 5s)["delete_received"]
                    .get<bool>());
    EXPECT_TRUE(logs.contains("[OrvelStream/win] capture stopped"));
    EXPECT_TRUE(wait_until([&] { return session_threads() == threads; }, 5s)) << ot::thread_names();
    EXPECT_EQ(sink_->count("stream://error"), 1u);
}

}  // namespace
