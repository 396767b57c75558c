// A desktop where nothing moves, streamed by the real publisher (in this process, through the
// stream commands) to Chromium, which plays it as a viewer's browser does. While the screen stands
// still the sender repeats its last picture instead of encoding it again; the viewer must not see
// the difference: no freeze counted, pictures decoded all along, a keyframe every second. Those
// keyframes are the first one's units sent again; when the screen moves afterwards, the viewer
// must read it as drawn (the time-code scene's pattern carries a checksum), so nothing the
// encoder predicts from went astray.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "commands/stream_commands.h"
#include "support/desktop.h"
#include "support/timecode_scene.h"
#include "support/wait.h"
#include "webrtc_pub/publisher/fakes.h"
#include "webrtc_pub/publisher_session.h"
#include "webrtc_pub/rtc/browser_receiver_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace ot = orvel::testing;
using nlohmann::json;

double video(const json& j, const char* key) {
    if (!j.contains("video") || !j["video"].is_object() || !j["video"].contains(key) || !j["video"][key].is_number())
        return 0;
    return j["video"][key].get<double>();
}

TEST(StillDesktopE2e, TheBrowserSeesALivePictureWithoutFreezes) {
    auto display = ot::VirtualDisplay::start(1280, 720);
    ASSERT_TRUE(display.ok()) << display.error().full_text();
    auto sound = ot::SoundServer::start();
    ASSERT_TRUE(sound.ok()) << sound.error().full_text();
    display.value()->export_env();
    sound.value()->export_env();
    auto scene = ot::SceneDrawer::open(display.value()->name());
    ASSERT_TRUE(scene.ok());
    scene.value()->show_colour_bars();
    scene.value()->hide_cursor();
    scene.value()->sync();

    auto browser = ot::BrowserReceiver::start({.screen_width = 1280});
    ASSERT_TRUE(browser.ok()) << browser.error().full_text();
    orvel::webrtc_pub::WebrtcPublisher publisher;
    orvel::commands::StreamState state;
    auto sink = std::make_shared<ot::RecordingSink>();
    orvel::commands::StartArgs args;
    args.access_token = "unused";
    args.whip_url = browser.value()->whip_url();
    args.quality = orvel::Quality::p540;
    auto started = orvel::commands::start_stream(publisher, sink, state, args);
    ASSERT_TRUE(started.ok()) << started.error().full_text();
    ASSERT_TRUE(ot::wait_until(
        [&] {
            auto s = browser.value()->stats();
            return s.ok() && video(s.value(), "framesDecoded") >= 60;
        },
        30s))
        << "the browser never played";

    // Past the first picture's refinements and the first periodic keyframe: the screen is still.
    std::this_thread::sleep_for(3s);
    const size_t events_before = sink->snapshot().size();
    auto first = browser.value()->stats();
    std::this_thread::sleep_for(10s);
    auto last = browser.value()->stats();
    const auto events = sink->snapshot();

    // The screen moves again: the time-code pattern, read back by the viewer.
    auto timecode = ot::TimecodeScene::start(display.value()->name(), "");
    ASSERT_TRUE(timecode.ok()) << timecode.error().full_text();
    std::this_thread::sleep_for(1s);
    auto moving_from = browser.value()->take();
    std::this_thread::sleep_for(3s);
    auto moving = browser.value()->take();
    orvel::commands::stop_stream(state);
    ASSERT_TRUE(first.ok() && last.ok());
    ASSERT_TRUE(moving_from.ok() && moving.ok());
    const json& measured = moving.value()["measured"];
    const double presented = measured.value("presented", 0.0);
    const double unreadable = measured.value("unreadable", 0.0);
    std::cout << "then 3 s of the moving time code: " << presented << " pictures presented, " << unreadable
              << " unreadable" << std::endl;
    EXPECT_GE(presented, 3 * 20) << measured.dump();
    EXPECT_LE(unreadable, presented / 20) << "the viewer's pictures went astray: " << measured.dump();
    const json& a = first.value();
    const json& b = last.value();
    std::cout << "over 10 s of a still desktop the browser decoded "
              << video(b, "framesDecoded") - video(a, "framesDecoded") << " frames ("
              << video(b, "keyFramesDecoded") - video(a, "keyFramesDecoded") << " keyframes), "
              << video(b, "framesDropped") - video(a, "framesDropped") << " dropped, "
              << video(b, "freezeCount") - video(a, "freezeCount") << " freezes" << std::endl;

    EXPECT_EQ(video(b, "freezeCount") - video(a, "freezeCount"), 0) << b.dump();
    // Live: pictures all along (60 a second are sent; a busy machine's browser may decode fewer),
    // with the periodic keyframes among them.
    EXPECT_GE(video(b, "framesDecoded") - video(a, "framesDecoded"), 10 * 20) << b.dump();
    EXPECT_GE(video(b, "keyFramesDecoded") - video(a, "keyFramesDecoded"), 5) << b.dump();
    // The health warnings about the frame rate are left alone here: on a busy machine they come
    // and go with the sender's share of the processors, whatever the screen shows.
    for (size_t i = events_before; i < events.size(); ++i) {
        EXPECT_NE(events[i].name, "stream://error") << events[i].payload.dump();
    }
}

}  // namespace
