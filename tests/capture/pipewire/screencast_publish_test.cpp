// A whole stream from a Wayland desktop: the screen through the real portal and PipeWire, the sound
// through PipeWire's PulseAudio server, published to the werift WHIP receiver. The cast ending
// mid-stream and a refused choice reach the page as the stream's own error texts.
#include <gtest/gtest.h>

#include <thread>

#include "capture/pipewire/portal_desktop.h"
#include "capture/pipewire/screen_consent.h"
#include "commands/stream_commands.h"
#include "core/log.h"
#include "webrtc_pub/publisher/fakes.h"
#include "webrtc_pub/publisher_session.h"
#include "webrtc_pub/rtc/whip_receiver_fixture.h"

namespace {

using namespace std::chrono_literals;
using orvel::testing::PortalDesktop;
using orvel::testing::RecordingSink;
using orvel::testing::WhipReceiver;

// A missing or non-numeric entry counts as 0, so the report can be polled before the track appears
// in it.
uint64_t video_frames(const nlohmann::json& s) {
    static const auto pointer = nlohmann::json::json_pointer("/tracks/video/frames");
    return s.contains(pointer) && s[pointer].is_number() ? s[pointer].get<uint64_t>() : 0;
}
// Counts packets where the video helper counts frames; absent entries are 0 here too.
uint64_t audio_packets(const nlohmann::json& s) {
    static const auto pointer = nlohmann::json::json_pointer("/tracks/audio/packets");
    return s.contains(pointer) && s[pointer].is_number() ? s[pointer].get<uint64_t>() : 0;
}

// Returns null after recording the failure, so callers assert on the pointer. The environment is
// exported first, then what an earlier test's desktop taught the process about the portal is
// dropped.
std::unique_ptr<PortalDesktop> start_desktop() {
    auto desktop = PortalDesktop::start({.pulse = true});
    EXPECT_TRUE(desktop.ok()) << desktop.error().full_text();
    if (!desktop.ok()) return nullptr;
    desktop.value()->export_env();
    orvel::pipewire::forget_portal_knowledge_for_test();
    return std::move(desktop.value());
}

// The sound keeps playing while only the cast is ended, so the error must come from the video
// side.
TEST(ScreenCastPublish, TheCastEndingWhileLiveIsTheVideoPipelineError) {
    auto desktop = start_desktop();
    ASSERT_TRUE(desktop);
    auto tone = orvel::testing::TonePlayer::start(desktop->pulse_server(), 440.0);
    ASSERT_TRUE(tone.ok());
    auto receiver = WhipReceiver::start();
    ASSERT_TRUE(receiver.ok()) << receiver.error().full_text();

    orvel::webrtc_pub::WebrtcPublisher publisher(orvel::webrtc_pub::PublisherBackend::real());
    orvel::commands::StreamState state;
    auto sink = std::make_shared<RecordingSink>();
    orvel::commands::StartArgs args;
    args.quality = orvel::Quality::p1080;
    args.whip_url = receiver.value()->whip_url();
    // Created before the start, so the lines logged from then on are there to search.
    orvel::log::Capture logs;
    auto started = orvel::commands::start_stream(publisher, sink, state, args);
    ASSERT_TRUE(started.ok()) << started.error().full_text();

    // Both tracks must pass 30, so the cast is ended in a stream that is truly running and not in
    // one still starting.
    auto flowing = [](const nlohmann::json& s) { return video_frames(s) > 30 && audio_packets(s) > 30; };
    ASSERT_TRUE(flowing(receiver.value()->wait_for(flowing, 20s))) << "no media reached the receiver";

    desktop->end_streams();
    // Waits up to 100 x 100 ms, or 10 s, and goes on as soon as the error arrives.
    for (int i = 0; i < 100 && sink->count("stream://error") == 0; ++i) std::this_thread::sleep_for(100ms);
    // Leaves time for a second error event, which the exact count below would then catch.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(sink->count("stream://error"), 1u);
    for (const auto& e : sink->snapshot()) {
        if (e.name == "stream://error") {
            EXPECT_EQ(e.payload, "video pipeline stopped unexpectedly");
        }
    }
    // Only the fixed start of the line is checked, as the reason after the colon may vary.
    EXPECT_TRUE(logs.contains("[OrvelStream/win] video pipeline exited: the screen cast ended: "));
    orvel::commands::stop_stream(state);
    EXPECT_FALSE(state.holds_session());
}

TEST(ScreenCastPublish, ACancelledChoiceFailsTheStartWithTheReason) {
    auto desktop = start_desktop();
    ASSERT_TRUE(desktop);
    // Set before the start, because start_stream() returns only after the dialog has been
    // answered.
    desktop->set_dialog_answer("cancel");
    auto receiver = WhipReceiver::start();
    ASSERT_TRUE(receiver.ok());

    orvel::webrtc_pub::WebrtcPublisher publisher(orvel::webrtc_pub::PublisherBackend::real());
    orvel::commands::StreamState state;
    auto sink = std::make_shared<RecordingSink>();
    orvel::commands::StartArgs args;
    args.quality = orvel::Quality::p540;
    args.whip_url = receiver.value()->whip_url();
    auto started = orvel::commands::start_stream(publisher, sink, state, args);
    // The start itself fails here: it waits for a first frame, and the video channel closes before
    // one comes.
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().full_text().find(
                  "video capture channel closed before first frame: the screen selection was cancelled"),
              std::string::npos)
        << started.error().full_text();
    // A failed start must leave no session behind.
    EXPECT_FALSE(state.holds_session());
}

}  // namespace
