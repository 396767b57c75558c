// The whole capture on a real X server (Xvfb) and a real sound server (PulseAudio): start, the
// pictures and sound that come out, keyframes, and every way of stopping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "capture/capture.h"
#include "capture/video_pipeline.h"
#include "capture/x11/x11_feed.h"
#include "core/clock.h"
#include "core/log.h"
#include "encoder/quality.h"
#include "support/desktop.h"
#include "support/h264_decoder.h"
#include "support/process_stats.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::DecodedPicture;
using testing::H264Decoder;
using testing::Rgb;
using testing::SceneDrawer;
using testing::SoundServer;
using testing::TonePlayer;
using testing::VirtualDisplay;

// Lists the threads anew at each call and compares whole names, so callers must pass the name as
// the kernel keeps it, already cut short.
bool has_thread(const std::string& name) {
    for (const auto& thread : testing::threads_of()) {
        if (thread.name == name) return true;
    }
    return false;
}

// A desktop of the given size with sound, exported to this process's environment.
struct Desktop {
    // Members are destroyed in reverse order, so the scene goes first, while the display it draws
    // on still exists.
    std::unique_ptr<VirtualDisplay> display;
    std::unique_ptr<SoundServer> sound;
    std::unique_ptr<SceneDrawer> scene;

    // Returns null when any part fails to start. gtest's ASSERT macros need a void function, so
    // failures are recorded with EXPECT and each caller asserts on the pointer before using it.
    static std::unique_ptr<Desktop> start(int width, int height) {
        auto d = std::make_unique<Desktop>();
        auto display = VirtualDisplay::start(width, height);
        // gtest evaluates the streamed message only when the expectation fails, so error() is not
        // called on a good result.
        EXPECT_TRUE(display.ok()) << display.error().full_text();
        if (!display.ok()) return nullptr;
        d->display = std::move(display.value());
        auto sound = SoundServer::start();
        EXPECT_TRUE(sound.ok()) << sound.error().full_text();
        if (!sound.ok()) return nullptr;
        d->sound = std::move(sound.value());
        d->display->export_env();
        d->sound->export_env();
        auto scene = SceneDrawer::open(d->display->name());
        EXPECT_TRUE(scene.ok());
        if (!scene.ok()) return nullptr;
        d->scene = std::move(scene.value());
        d->scene->hide_cursor();
        return d;
    }
};

// Takes the next unit in order, waiting up to 10 s. On a timeout or a closed channel it records a
// failure but does not end the test: the caller gets the unit as it was constructed and must not
// count on its data being set.
EncodedVideoUnit next_unit(Receiver<EncodedVideoUnit>& rx) {
    EncodedVideoUnit unit;
    EXPECT_EQ(rx.recv_for(10s, unit), RecvStatus::Item) << "no video unit within 10 s";
    return unit;
}

// The screen size is what the X server shows, the preset is what the capture is asked for, and the
// out size is what the units must carry. The expected sizes keep the screen's shape: 2560x1440
// comes out as 1920x1080, while an upright 1080x1920 screen keeps its own size under the same
// preset.
struct SizeCase {
    int screen_width, screen_height;
    Quality preset;
    uint32_t out_width, out_height;
};

class CaptureSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(CaptureSizes, ColourBarsArriveAsDecodableH264OfTheFittedSize) {
    const SizeCase c = GetParam();
    auto desktop = Desktop::start(c.screen_width, c.screen_height);
    ASSERT_TRUE(desktop);
    desktop->scene->show_colour_bars();

    // Has to exist before start_capture, or the start message checked below would be missed.
    log::Capture logs;
    const PresetSize preset = preset_target_size(c.preset);
    auto handle = start_capture(preset.width, preset.height, 60, preset_bitrate_kbps(c.preset));
    ASSERT_TRUE(handle.ok()) << handle.error().full_text();
    // This message carries the preset's size, not the size of the encoded pictures; the two differ
    // for at least one of the 1080 cases, since they share a preset but not an output size.
    EXPECT_EQ(logs.count(fmt::format("[OrvelStream/win] capture started {}x{} @ 60fps, {} kbps", preset.width,
                                     preset.height, preset_bitrate_kbps(c.preset))),
              1u);

    H264Decoder decoder;
    ASSERT_TRUE(decoder.ok());
    DecodedPicture last;
    for (int i = 0; i < 12; ++i) {
        EncodedVideoUnit unit = next_unit(handle->video_receiver);
        ASSERT_TRUE(unit.data);
        EXPECT_EQ(unit.width, c.out_width);
        EXPECT_EQ(unit.height, c.out_height);
        const auto nals = testing::nal_types(*unit.data);
        // NAL type 5 is a slice of an IDR picture, where a decoder can start afresh. The keyframe
        // flag must agree with it both ways: no flag without an IDR slice and no IDR slice without
        // the flag.
        const bool idr = std::find(nals.begin(), nals.end(), 5) != nals.end();
        EXPECT_EQ(unit.keyframe, idr) << "unit " << i;
        if (i == 0) {
            EXPECT_TRUE(unit.keyframe) << "the first picture is a keyframe";
        }
        auto pictures = decoder.decode(*unit.data);
        // Exactly one picture per unit also shows that the decoder holds none back for reordering,
        // which would add latency.
        ASSERT_EQ(pictures.size(), 1u) << "unit " << i;
        last = std::move(pictures[0]);
        EXPECT_EQ(last.width, static_cast<int>(c.out_width));
        EXPECT_EQ(last.height, static_cast<int>(c.out_height));
    }
    EXPECT_EQ(decoder.errors(), 0);

    const int n = static_cast<int>(SceneDrawer::kBars.size());
    for (int i = 0; i < n; ++i) {
        // The middle of bar i, away from the edges where scaling and compression mix neighbouring
        // colours. With 8 bars on 1920 pixels, bar 0 would be read at x = 120 and bar 1 at x =
        // 360.
        const int x = last.width * (2 * i + 1) / (2 * n);
        for (int y : {last.height / 4, last.height / 2, last.height * 3 / 4}) {
            const Rgb got = last.rgb_at(x, y);
            EXPECT_TRUE(near(got, SceneDrawer::kBars[static_cast<size_t>(i)]))
                << "bar " << i << " at " << x << "," << y << " is " << show(got);
        }
    }
    handle->control.stop();
    EXPECT_EQ(logs.count("[OrvelStream/win] capture stopped"), 1u);
    // Here the real screen size is expected, whatever the preset.
    EXPECT_TRUE(logs.contains(
        fmt::format("[OrvelStream/win] capturing primary monitor: {}x{}", c.screen_width, c.screen_height)));
}

INSTANTIATE_TEST_SUITE_P(Screens, CaptureSizes,
                         ::testing::Values(SizeCase{1920, 1080, Quality::p1080, 1920, 1080},
                                           SizeCase{2560, 1440, Quality::p1080, 1920, 1080},
                                           SizeCase{1080, 1920, Quality::p1080, 1080, 1920},
                                           SizeCase{1920, 1080, Quality::p540, 960, 540}),
                         [](const auto& param_info) {
                             // gtest needs a unique name for each case. The screen size alone
                             // would not do, since 1920x1080 appears with two presets.
                             return fmt::format("{}x{}_{}", param_info.param.screen_width,
                                                param_info.param.screen_height, quality_name(param_info.param.preset));
                         });

TEST(Capture, ScreenChangesKeyframeRequestsAndToneReachTheStreams) {
    auto desktop = Desktop::start(1280, 720);
    ASSERT_TRUE(desktop);
    desktop->scene->fill(0x000080);
    auto tone = TonePlayer::start(desktop->sound->server(), 440.0);
    ASSERT_TRUE(tone.ok());

    auto handle = start_capture(1920, 1080, 60, 4000);
    ASSERT_TRUE(handle.ok());
    // One decoder takes the units in order from the first keyframe on, because later pictures
    // build on earlier ones.
    H264Decoder decoder;

    // A static screen still yields a picture at every tick: the last one again.
    DecodedPicture picture;
    for (int i = 0; i < 30; ++i) {
        auto pictures = decoder.decode(*next_unit(handle->video_receiver).data);
        ASSERT_EQ(pictures.size(), 1u);
        picture = std::move(pictures[0]);
    }
    EXPECT_TRUE(near(picture.rgb_at(640, 360), 0x000080)) << show(picture.rgb_at(640, 360));

    // A change on the screen shows up in the stream.
    desktop->scene->show_block(600, 300, 200, 200, 0xFFFF00);
    bool seen = false;
    // 120 units are about two seconds at 60 fps, a generous limit; how soon a change must show is
    // checked in a later test.
    for (int i = 0; i < 120 && !seen; ++i) {
        auto pictures = decoder.decode(*next_unit(handle->video_receiver).data);
        ASSERT_EQ(pictures.size(), 1u);
        // The point 700,400 is the middle of the block, and 100,100 shows that the rest of the
        // screen kept its colour. Screen coordinates fit the decoded picture because the 1280x720
        // screen is not enlarged to the 1920x1080 preset: at 1.5 times the size the block would
        // only begin at 900,450.
        seen = near(pictures[0].rgb_at(700, 400), 0xFFFF00) && near(pictures[0].rgb_at(100, 100), 0x000080);
    }
    EXPECT_TRUE(seen) << "the yellow block never reached the stream";

    // A keyframe request is answered within a few units (the one in flight may come first).
    for (int round = 0; round < 3; ++round) {
        // Units queued before the request would use up the four tries below, so the queue is
        // emptied first. They are dropped undecoded, which breaks the decoder's chain of pictures:
        // a check on picture content belongs before this loop.
        while (handle->video_receiver.try_recv()) {
        }
        handle->control.request_keyframe();
        bool keyframe = false;
        for (int i = 0; i < 4 && !keyframe; ++i) keyframe = next_unit(handle->video_receiver).keyframe;
        EXPECT_TRUE(keyframe) << "round " << round;
    }

    // The tone arrives on the audio channel.
    std::vector<float> left;
    while (left.size() < 24000) {
        PcmPacket packet;
        ASSERT_EQ(handle->audio_receiver.recv_for(5s, packet), RecvStatus::Item);
        // The samples alternate left and right, so every second one is the left channel.
        for (size_t i = 0; i < packet.samples.size(); i += 2) left.push_back(packet.samples[i]);
    }
    float peak = 0;
    // Only the last 4800 samples are judged, so silence from before the tone got through does not
    // matter. At 48 kHz they last 0.1 s and hold 44 periods of the 440 Hz tone, enough to meet its
    // peak.
    for (size_t i = left.size() - 4800; i < left.size(); ++i) peak = std::max(peak, std::abs(left[i]));
    EXPECT_GT(peak, 0.3f);
}

// A repeat of the last picture: one small P slice of skipped macroblocks, no encoder run.
bool is_repeat(const EncodedVideoUnit& unit) {
    return unit.data->size() < 64 && testing::nal_types(*unit.data) == std::vector<int>{1} && !unit.keyframe;
}

// The X11 feed on its own: the slot numbers every picture the grabber thread grabbed and
// converted, so a count that stands still is a grabber that does no work.
TEST(Capture, AStillScreenIsNotGrabbedAgainUntilSomethingChanges) {
    auto desktop = Desktop::start(640, 480);
    ASSERT_TRUE(desktop);
    desktop->scene->show_colour_bars();
    desktop->scene->sync();
    // Declared before the feed that publishes into it, so it outlives the feed even when an
    // assertion ends the test early.
    LatestFrameSlot slot(x11::kFeedSlotBuffers);
    auto feed = x11::open_screen_feed(slot, 60);
    ASSERT_TRUE(feed.ok()) << feed.error().full_text();
    ASSERT_TRUE(feed.value()->start(640, 480));

    // Plays the pacing loop's part: announces a tick every 1/60 s for `duration`.
    auto tick_for = [&](std::chrono::milliseconds duration) {
        const uint64_t interval = 1'000'000'000ULL / 60;
        for (auto until = std::chrono::steady_clock::now() + duration; std::chrono::steady_clock::now() < until;) {
            // The tick is announced one interval, 16,666,666 ns, before it is due. Each due time
            // is worked out from the current time, so a late wake-up shifts the following ticks
            // instead of bunching them up.
            const uint64_t due = now_ns() + interval;
            slot.announce_tick(due);
            sleep_until_ns(due);
        }
    };
    tick_for(500ms);
    const uint64_t settled = slot.published();
    EXPECT_GE(settled, 1u) << "the first picture was never grabbed";
    // About 60 more ticks. They have to go on during the still stretch, because a count that
    // stands still without ticks would prove nothing.
    tick_for(1000ms);
    EXPECT_EQ(slot.published(), settled) << "a still screen was grabbed again";

    struct Change {
        const char* what;
        std::function<void()> make;
    };
    // The order matters: the second change moves the block that the first one drew.
    const Change changes[] = {
        {"a block drawn", [&] { desktop->scene->show_block(100, 100, 80, 80, 0xFF0000); }},
        {"the block moved", [&] { desktop->scene->move_block(300, 200); }},
        // Away from the centre, where the pointer starts.
        {"the pointer moved", [&] { desktop->scene->warp_pointer(50, 60); }},
    };
    for (const Change& change : changes) {
        const uint64_t before = slot.published();
        change.make();
        desktop->scene->sync();
        tick_for(300ms);
        // A change may lead to more than one grab within the 300 ms, so the test asks only for a
        // higher count here and then for one that stays put.
        const uint64_t after = slot.published();
        EXPECT_GT(after, before) << change.what << " was not grabbed";
        tick_for(500ms);
        EXPECT_EQ(slot.published(), after) << "grabbed again after " << change.what << " although nothing moved";
    }
    // Ends the feed while the slot it fills and the desktop it reads are both still there.
    feed.value().reset();
}

// Through the whole capture: a still screen costs repeats, not encodes, while a keyframe still
// comes every second; the first change is encoded at once and shows.
TEST(Capture, AStillScreenIsRepeatedWithKeyframesAndAChangeIsEncodedAtOnce) {
    auto desktop = Desktop::start(1280, 720);
    ASSERT_TRUE(desktop);
    desktop->scene->show_colour_bars();
    desktop->scene->sync();
    auto handle = start_capture(1280, 720, 60, 4000);
    ASSERT_TRUE(handle.ok()) << handle.error().full_text();
    H264Decoder decoder;
    ASSERT_TRUE(decoder.ok());
    // Every unit has to pass through here, repeats included, to keep the decoder in step with the
    // stream. On a failure it yields an empty picture, since a lambda that returns a value cannot
    // use ASSERT.
    auto decode = [&](const EncodedVideoUnit& unit) {
        auto pictures = decoder.decode(*unit.data);
        EXPECT_EQ(pictures.size(), 1u) << "every unit shows one picture";
        return pictures.empty() ? DecodedPicture{} : std::move(pictures[0]);
    };

    // Settling: the first picture and the encoder's refinements of it.
    int since_keyframe = 0;
    for (int i = 0; i < 60; ++i) {
        const EncodedVideoUnit unit = next_unit(handle->video_receiver);
        // Counts units since the last keyframe and carries on into the next loop, so an encode
        // early in the still stretch is measured against the right keyframe.
        since_keyframe = unit.keyframe ? 0 : since_keyframe + 1;
        decode(unit);
    }

    // Still: three seconds of units, each a repeat but for a keyframe a second and the one encode
    // after it that finds nothing left to refine.
    std::vector<uint64_t> keyframes_at;
    int encodes = 0;
    DecodedPicture picture;
    for (int i = 0; i < 180; ++i) {
        EncodedVideoUnit unit = next_unit(handle->video_receiver);
        ASSERT_TRUE(unit.data);
        picture = decode(unit);
        // Raised before the keyframe check, so the unit right after a keyframe counts as 1. The
        // limit of 2 below thus allows an encode only in the first two places after a keyframe.
        ++since_keyframe;
        if (unit.keyframe) {
            keyframes_at.push_back(unit.timestamp_ns);
            since_keyframe = 0;
        } else if (!is_repeat(unit)) {
            ++encodes;
            EXPECT_LE(since_keyframe, 2) << "unit " << i << " (" << unit.data->size()
                                         << " bytes) encoded a still screen again";
        }
    }
    // 180 units span three seconds, which normally hold three keyframes; two are enough, as the
    // stretch may begin anywhere between them.
    EXPECT_GE(keyframes_at.size(), 2u);
    for (size_t k = 1; k < keyframes_at.size(); ++k) {
        // Compares the stamps, not the arrival times, so a slow test thread does not matter. A
        // skipped keyframe would leave a gap of about two seconds and fail.
        EXPECT_LT(keyframes_at[k] - keyframes_at[k - 1], 1'500'000'000u) << "keyframes " << k - 1 << " and " << k;
    }
    // One encode for each keyframe, plus one for a keyframe that came just before the stretch
    // began: three keyframes allow four encodes.
    EXPECT_LE(encodes, static_cast<int>(keyframes_at.size()) + 1);
    EXPECT_TRUE(near(picture.rgb_at(80, 360), SceneDrawer::kBars[0])) << show(picture.rgb_at(80, 360));

    // A change: one of the next few units is encoded, not repeated, and shows it.
    desktop->scene->show_block(600, 300, 200, 200, 0x0000FF);
    desktop->scene->sync();
    while (auto unit = handle->video_receiver.try_recv()) decode(*unit);
    // The units queued up to now were decoded but not counted, so the count starts with those
    // received after the drawing.
    int units_until_shown = 0;
    bool shown = false;
    // Runs well past the limit of 3 checked below, so that a failure tells a change that came late
    // from one that never came.
    while (!shown && units_until_shown < 60) {
        EncodedVideoUnit unit = next_unit(handle->video_receiver);
        ASSERT_TRUE(unit.data);
        ++units_until_shown;
        picture = decode(unit);
        // The colour alone is not enough: the unit that shows the block must itself be an encoded
        // one.
        shown = !is_repeat(unit) && near(picture.rgb_at(700, 400), 0x0000FF);
    }
    EXPECT_TRUE(shown) << "the blue block never reached the stream";
    EXPECT_LE(units_until_shown, 3) << "the change waited for later ticks";
    EXPECT_EQ(decoder.errors(), 0);
}

TEST(Capture, ThreadsAreNamedAndStopTwiceLogsTwice) {
    auto desktop = Desktop::start(640, 480);
    ASSERT_TRUE(desktop);
    log::Capture logs;
    auto handle = start_capture(960, 540, 60, 2500);
    ASSERT_TRUE(handle.ok());
    // A first unit proves that the video thread is running before its name is looked up.
    next_unit(handle->video_receiver);
    // Linux cuts thread names at 15 characters.
    EXPECT_TRUE(has_thread("orvelstream-vid"));
    EXPECT_TRUE(has_thread("orvelstream-aud"));

    handle->control.stop();
    // Checked without any wait, so stop() must return only after the video, audio and grabber
    // threads have ended.
    EXPECT_FALSE(has_thread("orvelstream-vid"));
    EXPECT_FALSE(has_thread("orvelstream-aud"));
    EXPECT_FALSE(has_thread("orvelstream-gra"));
    handle->control.stop();
    // A second stop does no harm but logs again, hence two messages.
    EXPECT_EQ(logs.count("[OrvelStream/win] capture stopped"), 2u);
    // Both channels end after the stop.
    while (handle->video_receiver.recv()) {
    }
    // recv hands out what is still queued and comes back empty only at the end of the channel; a
    // channel left open would hang the test here.
    while (handle->audio_receiver.recv()) {
    }
}

TEST(Capture, DroppingTheControlStops) {
    auto desktop = Desktop::start(640, 480);
    ASSERT_TRUE(desktop);
    log::Capture logs;
    Receiver<EncodedVideoUnit> video;
    {
        auto handle = start_capture(960, 540, 60, 2500);
        ASSERT_TRUE(handle.ok());
        // The receiver is moved out so that it outlives the handle. Leaving the block then
        // destroys the control but not the receiver, so the stop cannot be put down to a receiver
        // that went away.
        video = std::move(handle->video_receiver);
        next_unit(video);
    }
    EXPECT_EQ(logs.count("[OrvelStream/win] capture stopped"), 1u);
    EXPECT_FALSE(has_thread("orvelstream-vid"));
    while (video.recv()) {
    }
}

TEST(Capture, StopRightAfterStartEndsBothChannelsEmpty) {
    auto desktop = Desktop::start(640, 480);
    ASSERT_TRUE(desktop);
    log::Capture logs;
    // Repeated because the stop races with the start-up of the threads and may meet them at a
    // different point each time.
    for (int round = 0; round < 3; ++round) {
        auto handle = start_capture(960, 540, 60, 2500);
        ASSERT_TRUE(handle.ok());
        handle->control.stop();
        EncodedVideoUnit unit;
        // The very first receive must report the end, so not a single video unit may have got out.
        EXPECT_EQ(handle->video_receiver.recv_for(5s, unit), RecvStatus::Closed);
        // The audio start-up is a few round trips to the server; a starved test thread may let one
        // packet through before the stop, so only the end of the channel is required here.
        PcmPacket packet;
        RecvStatus status;
        while ((status = handle->audio_receiver.recv_for(5s, packet)) == RecvStatus::Item) {
        }
        EXPECT_EQ(status, RecvStatus::Closed);
    }
    // Ending during start-up is no failure.
    EXPECT_FALSE(logs.contains("pipeline exited"));
}

TEST(Capture, DroppedVideoReceiverEndsOnlyTheVideoThread) {
    auto desktop = Desktop::start(640, 480);
    ASSERT_TRUE(desktop);
    auto handle = start_capture(960, 540, 60, 2500);
    ASSERT_TRUE(handle.ok());
    next_unit(handle->video_receiver);
    // From here on nobody takes video units. The loop below waits for the thread to go and has no
    // limit of its own, so a thread that stays would hang the test.
    handle->video_receiver.close();
    while (has_thread("orvelstream-vid")) std::this_thread::sleep_for(5ms);
    // No second wait: by the time the video thread is gone, its grabber must be gone too.
    EXPECT_FALSE(has_thread("orvelstream-gra"));
    // Audio goes on until the stop.
    for (int i = 0; i < 10; ++i) {
        PcmPacket packet;
        ASSERT_EQ(handle->audio_receiver.recv_for(5s, packet), RecvStatus::Item);
    }
    // Packets queued earlier could have satisfied the loop above, so the thread itself is looked
    // for as well.
    EXPECT_TRUE(has_thread("orvelstream-aud"));
    handle->control.stop();
    EXPECT_FALSE(has_thread("orvelstream-aud"));
}

TEST(Capture, NoDisplayEndsTheVideoThreadWithAClearErrorWhileAudioFlows) {
    auto sound = SoundServer::start();
    ASSERT_TRUE(sound.ok());
    sound.value()->export_env();
    const char* saved = std::getenv("DISPLAY");
    // Copied before unsetenv, which may leave the pointer from getenv invalid.
    const std::string saved_display = saved != nullptr ? saved : "";
    unsetenv("DISPLAY");

    log::Capture logs;
    auto handle = start_capture(1920, 1080, 60, 8000);
    // A missing display does not fail start_capture. The error shows up later, on the video
    // thread, as a log message and a closed channel.
    ASSERT_TRUE(handle.ok());
    EncodedVideoUnit unit;
    EXPECT_EQ(handle->video_receiver.recv_for(5s, unit), RecvStatus::Closed);
    EXPECT_TRUE(logs.contains("[OrvelStream/win] video pipeline exited: ")) << "logged before the channel ends";
    for (int i = 0; i < 5; ++i) {
        PcmPacket packet;
        ASSERT_EQ(handle->audio_receiver.recv_for(5s, packet), RecvStatus::Item);
    }
    handle->control.stop();
    // The records are searched one by one because level and target are checked too; the flag keeps
    // the test from passing when no record matches.
    bool found = false;
    for (const auto& r : logs.records()) {
        if (r.message == "[OrvelStream/win] video pipeline exited: cannot open the X display: DISPLAY is not set") {
            found = true;
            EXPECT_EQ(r.level, log::Level::Error);
            EXPECT_EQ(r.target, "orvelstream_lib::capture::win");
        }
    }
    EXPECT_TRUE(found);
    // The environment belongs to the whole process, so the old value is put back for the tests
    // that run after this one.
    if (!saved_display.empty()) setenv("DISPLAY", saved_display.c_str(), 1);
}

TEST(Capture, NoSoundServerEndsTheAudioThreadWithAClearError) {
    auto display = VirtualDisplay::start(640, 480);
    ASSERT_TRUE(display.ok());
    display.value()->export_env();
    setenv("PULSE_SERVER", "unix:/nonexistent/orvel-test-socket", 1);
    log::Capture logs;
    auto handle = start_capture(960, 540, 60, 2500);
    // As with the display, a sound server that cannot be reached does not fail the start itself.
    ASSERT_TRUE(handle.ok());
    PcmPacket packet;
    EXPECT_EQ(handle->audio_receiver.recv_for(10s, packet), RecvStatus::Closed);
    // The cause is logged before the channel ends, so whoever reacts to the end logs after it.
    EXPECT_EQ(logs.count("[OrvelStream/win] audio pipeline exited: cannot connect to the PulseAudio server: "
                         "Connection refused"),
              1u);
    next_unit(handle->video_receiver);  // video goes on
    handle->control.stop();
}

// A rate of 0 is turned down by the call itself, with no channel to watch, so this test needs
// neither a display nor a sound server.
TEST(Capture, ZeroFrameRateIsRefused) {
    auto handle = start_capture(1920, 1080, 0, 8000);
    ASSERT_FALSE(handle.ok());
    EXPECT_EQ(handle.error().full_text(), "the frame rate must be at least 1 fps");
}

}  // namespace
}  // namespace orvel
