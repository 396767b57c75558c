// The stream as a third, independent WebRTC stack receives it: Python's aiortc behind a WHIP
// endpoint of the test's own (tests/fixtures/aiortc-receiver). The real publisher (in this
// process, through the stream commands) streams a virtual desktop through the UDP impairment relay,
// which loses packets on the wire, before decryption: the receiver asks for them again (NACK), and
// every resend (the same packet under the same SRTP index) must decrypt and fill its gap.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "commands/stream_commands.h"
#include "core/log.h"
#include "encoder/h264_level.h"
#include "encoder/quality.h"
#include "support/desktop.h"
#include "support/impairment_relay.h"
#include "support/wait.h"
#include "webrtc_pub/publisher/fakes.h"
#include "webrtc_pub/publisher_session.h"
#include "webrtc_pub/rtc/aiortc_receiver_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace ot = orvel::testing;
using nlohmann::json;

double number(const json& j, const char* key) {
    return j.contains(key) && j[key].is_number() ? j[key].get<double>() : 0;
}

// p540 of a 1280x720 screen: 960x540 at 60 frames a second, 2500 kbit/s.
TEST(AiortcE2e, DecodesBothTracksRepairsLostPacketsAndAnswersPictureLoss) {
    auto desktop = ot::StreamingDesktop::start(1280, 720);
    ASSERT_TRUE(desktop.ok()) << desktop.error().full_text();
    auto receiver = ot::AiortcReceiver::start();
    ASSERT_TRUE(receiver.ok()) << receiver.error().full_text();
    auto relay = ot::ImpairmentRelay::start(receiver.value()->whip_url());
    ASSERT_TRUE(relay.ok()) << relay.error().full_text();

    orvel::log::Capture logs;
    orvel::webrtc_pub::WebrtcPublisher publisher;
    orvel::commands::StreamState state;
    auto sink = std::make_shared<ot::RecordingSink>();
    orvel::commands::StartArgs args;
    args.access_token = "unused";
    args.whip_url = relay.value()->whip_url();
    args.quality = orvel::Quality::p540;
    auto started = orvel::commands::start_stream(publisher, sink, state, args);
    ASSERT_TRUE(started.ok()) << started.error().full_text();

    json s;
    auto decoded = [&](double frames) {
        return [&, frames] {
            auto r = receiver.value()->summary();
            if (r.ok() && r.value().is_object()) s = r.value();
            return number(s, "frames") >= frames && number(s, "audio_frames") >= 50;
        };
    };
    ASSERT_TRUE(ot::wait_until(decoded(60), 20s)) << "aiortc never decoded both tracks: " << s.dump();

    // 5 % of the packets lost on the wire in each direction (NACKs and resends too), 20 ms one
    // way. No jitter: nothing arrives out of order, so a packet that comes after it was asked for
    // again is a resend.
    const auto relay_before = relay.value()->counters();
    relay.value()->set({.loss = 0.05, .delay_ms = 20});
    std::this_thread::sleep_for(2s);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(receiver.value()->request_keyframe().ok());
        std::this_thread::sleep_for(1300ms);
    }
    std::this_thread::sleep_for(1s);
    relay.value()->set({.delay_ms = 20});
    const auto relay_after = relay.value()->counters();
    // Time for the last resends to come in.
    std::this_thread::sleep_for(1500ms);
    auto during = receiver.value()->summary();
    ASSERT_TRUE(during.ok()) << during.error().full_text();
    s = during.value();
    orvel::commands::stop_stream(state);
    std::printf("aiortc: %s\n", s.dump().c_str());

    // The picture: every frame at the coded size, white bars on the left and black on the right.
    ASSERT_TRUE(s["sizes"].is_object());
    EXPECT_EQ(s["sizes"].size(), 1u) << s["sizes"].dump();
    EXPECT_TRUE(s["sizes"].contains("960x540")) << s["sizes"].dump();
    EXPECT_GT(number(s, "frames"), 300);
    EXPECT_GT(number(s, "left_luma"), 180);
    EXPECT_LT(number(s, "right_luma"), 60);

    // The sound: 48 kHz stereo carrying the desktop's 440 Hz tone.
    EXPECT_EQ(number(s, "audio_rate"), 48000);
    EXPECT_EQ(number(s, "audio_channels"), 2);
    ASSERT_TRUE(s["tone"].is_object());
    EXPECT_GT(number(s["tone"], "p440"), 100 * number(s["tone"], "p1000")) << s["tone"].dump();
    EXPECT_GT(number(s["tone"], "p440"), 100 * number(s["tone"], "p300")) << s["tone"].dump();

    // The level the offer named is the one the stream's SPS says, and the one its size needs.
    EXPECT_EQ(number(s, "offer_level"), orvel::h264_level_idc(960, 540, 60, 2500));
    EXPECT_EQ(number(s, "sps_level"), number(s, "offer_level"));

    // Packets were lost on the wire, aiortc asked for them again, and the resends filled the gaps:
    // what never came is a small part (a request or its resend can be lost too, and the last ones
    // of the lossy stretch may not have been asked for again).
    const uint64_t lost_on_wire = relay_after.up_lost - relay_before.up_lost;
    EXPECT_GT(lost_on_wire, 30u);
    const double nacked = number(s, "nacked");
    EXPECT_GT(nacked, 15) << "sequence numbers asked for again";
    EXPECT_GE(number(s, "repaired"), 0.9 * nacked) << "resends that arrived, of " << nacked;
    EXPECT_LE(number(s, "video_missing"), std::max(3.0, 0.05 * nacked)) << "never arrived";

    // Each picture-loss request that crossed the lossy link reached the encoder and brought a
    // keyframe before the next one the keyframe interval would have brought. A request is lost on
    // the wire like any packet (one in seven runs loses one of the three), and one slow answer on a
    // busy machine is tolerated.
    EXPECT_EQ(number(s, "plis_sent"), 3);
    const size_t reached = logs.count("[OrvelStream] RTCP feedback requested keyframe");
    EXPECT_GE(reached, 2u);
    int answered = 0;
    for (const auto& asked : s["pli_times"]) {
        for (const auto& key : s["keyframes"]) {
            if (key.get<double>() > asked.get<double>()) {
                answered += key.get<double>() - asked.get<double>() < 0.5;
                break;
            }
        }
    }
    EXPECT_GE(answered, static_cast<int>(std::min<size_t>(reached, 3)) - 1)
        << s["pli_times"].dump() << " keyframes " << s["keyframes"].dump();

    // The stop's DELETE reached the receiver.
    auto after = receiver.value()->summary();
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.value()["deleted"], true);
    EXPECT_EQ(sink->count("stream://error"), 0u);
}

}  // namespace
