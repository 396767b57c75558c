// Screen capture on a Wayland desktop, through the real desktop portal and PipeWire: the user's
// choice and its restore token, the pictures that come out, and every way the cast can fail or
// end. The desktop is made of real servers with a test ScreenCast backend under the portal
// (portal_desktop.h); system sound comes through PipeWire's PulseAudio server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "capture/capture.h"
#include "capture/pipewire/portal_desktop.h"
#include "capture/pipewire/screen_consent.h"
#include "commands/permissions.h"
#include "core/log.h"
#include "support/files.h"
#include "support/h264_decoder.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::DecodedPicture;
using testing::H264Decoder;
using testing::PortalDesktop;
using testing::PortalDesktopOptions;
using testing::read_file;
using testing::Rgb;

// Colours as 0xRRGGBB, from the left bar to the right one.
constexpr uint32_t kBars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};

// Returns null after recording the failure. Keep the result alive for the whole test: destroying
// it stops the servers under the capture.
std::unique_ptr<PortalDesktop> start_desktop(const PortalDesktopOptions& options = {}) {
    auto desktop = PortalDesktop::start(options);
    EXPECT_TRUE(desktop.ok()) << desktop.error().full_text();
    if (!desktop.ok()) return nullptr;
    desktop.value()->export_env();
    pipewire::forget_portal_knowledge_for_test();
    return std::move(desktop.value());
}

// The place where the key-value store, pointed at the desktop's data folder by export_env(), keeps
// the token.
std::string token_path(const PortalDesktop& desktop) {
    return desktop.data_home() + "/dev.orvel.stream/kv/screencast.restore_token.txt";
}

// Drops the file type and keeps the permission bits. A missing file gives 0, which matches neither
// 0600 nor 0700.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

bool check_permission() { return commands::check_screen_permission().get<bool>(); }

// Uses EXPECT because ASSERT works only in functions returning void. After a timeout or a closed
// channel the failure is recorded and the unit comes back as it was constructed.
EncodedVideoUnit next_unit(Receiver<EncodedVideoUnit>& rx) {
    EncodedVideoUnit unit;
    EXPECT_EQ(rx.recv_for(10s, unit), RecvStatus::Item) << "no video unit within 10 s";
    return unit;
}

// The left edge of the grey block in the lower half, or -1.
int block_left(const DecodedPicture& p) {
    // Three quarters of the way down: 360 + 90 + 90 = 540 for a height of 720.
    const int y = p.height / 2 + p.height / 8 + p.height / 8;
    for (int x = 0; x < p.width; ++x) {
        if (near(p.rgb_at(x, y), 0x808080, 40)) return x;
    }
    return -1;
}

// Checks the picture the test backend casts: the bars, the cursor, the block.
void expect_cast_picture(const DecodedPicture& p, int width, int height) {
    // A size mismatch ends this helper before it samples places outside the picture; the calling
    // test goes on.
    ASSERT_EQ(p.width, width);
    ASSERT_EQ(p.height, height);
    for (int i = 0; i < 8; ++i) {
        // The middle of bar i, which is an eighth of the width: at 1280, bar 0 is sampled at x =
        // 80 and bar 7 at x = 1200.
        const int x = width * (2 * i + 1) / 16;
        // Three rows, all in the upper half, since the block and the cursor are in the lower one.
        // At 720 they are 90, 180 and 270.
        for (int y : {height / 8, height / 4, height * 3 / 8}) {
            EXPECT_TRUE(near(p.rgb_at(x, y), kBars[i]))
                << "bar " << i << " at " << x << "," << y << " is " << show(p.rgb_at(x, y));
        }
    }
    // 8 pixels inside the cursor's corner: at 1280x720 the corner is (160, 630) and the sample
    // (168, 638). The second sample, 32 pixels further right, must already be black.
    const Rgb cursor = p.rgb_at(width / 8 + 8, height * 7 / 8 + 8);
    EXPECT_TRUE(near(cursor, 0xFF0000, 40)) << "the cursor is " << show(cursor);
    EXPECT_TRUE(near(p.rgb_at(width / 8 + 40, height * 7 / 8 + 8), 0x000000)) << "the cursor is larger than it is";
}

// Pictures follow the cast: the decoded block takes many places, moving the way the backend moves
// it (right, wrapping around at the edge), never back to an older place.
void expect_motion_followed(Receiver<EncodedVideoUnit>& rx, H264Decoder& decoder, int width) {
    std::vector<int> seen;
    for (int i = 0; i < 90; ++i) {
        EncodedVideoUnit unit = next_unit(rx);
        // next_unit() has already recorded the failure, and there is nothing to decode.
        if (!unit.data) return;
        auto pictures = decoder.decode(*unit.data);
        ASSERT_EQ(pictures.size(), 1u);
        const int x = block_left(pictures[0]);
        // Pictures in which no grey was found are left out, so their -1 does not look like a step
        // back.
        if (x >= 0) seen.push_back(x);
    }
    int forward = 0, backward = 0;
    for (size_t i = 1; i < seen.size(); ++i) {
        const int step = seen[i] - seen[i - 1];
        // At width 1280, a step from 1200 to 20 is -1180, below -640, and counts as wrapping
        // around. A step of -100 is neither small enough nor large enough and counts as going
        // back.
        if (step >= -3 || step < -width / 2) {
            ++forward;  // still (give or take the coding's blur), onwards, or wrapped around
        } else {
            ++backward;
        }
    }
    // Two steps back are tolerated in up to 90 pictures, but not a stream that keeps returning old
    // ones.
    EXPECT_LE(backward, 2) << "the block went back " << backward << " times and on " << forward << " times";
    // Sorting brings equal places together for std::unique. It destroys the order in time, so it
    // must come after the steps are counted.
    std::sort(seen.begin(), seen.end());
    const auto distinct = std::unique(seen.begin(), seen.end()) - seen.begin();
    EXPECT_GE(distinct, 30) << "the block hardly moved in the stream";
}

// Runs two captures on one desktop: the first has to ask and store the choice, the second has to
// start from it. The dialog count staying at 1 is the proof.
TEST(ScreenCast, FirstStartAsksForTheScreenAndTheKeptChoiceSkipsTheDialogNextTime) {
    auto desktop = start_desktop({.pulse = true});
    ASSERT_TRUE(desktop);
    auto tone = testing::TonePlayer::start(desktop->pulse_server(), 440.0);
    ASSERT_TRUE(tone.ok()) << tone.error().full_text();

    // A Wayland desktop needs consent before the first stream.
    EXPECT_FALSE(check_permission());

    log::Capture logs;
    std::string first_token;
    {
        auto handle = start_capture(1920, 1080, 60, 4000);
        ASSERT_TRUE(handle.ok()) << handle.error().full_text();
        // One decoder for the whole capture, because later units build on earlier pictures.
        // expect_motion_followed() therefore gets this decoder and not a new one.
        H264Decoder decoder;
        DecodedPicture last;
        for (int i = 0; i < 20; ++i) {
            EncodedVideoUnit unit = next_unit(handle->video_receiver);
            ASSERT_TRUE(unit.data);
            // The 1280x720 screen is smaller than the requested 1920x1080 and comes out at its own
            // size, not enlarged.
            EXPECT_EQ(unit.width, 1280u);
            EXPECT_EQ(unit.height, 720u);
            if (i == 0) {
                EXPECT_TRUE(unit.keyframe);
            }
            auto pictures = decoder.decode(*unit.data);
            ASSERT_EQ(pictures.size(), 1u);
            last = std::move(pictures[0]);
        }
        expect_cast_picture(last, 1280, 720);
        expect_motion_followed(handle->video_receiver, decoder, 1280);
        EXPECT_EQ(decoder.errors(), 0);
        EXPECT_EQ(desktop->dialog_count(), 1u);
        EXPECT_TRUE(logs.contains("[OrvelStream/win] capturing primary monitor: 1280x720"));
        EXPECT_TRUE(logs.contains("[OrvelStream/win] ScreenCast portal session started (PipeWire node "));

        // System sound through PipeWire's PulseAudio server.
        std::vector<float> left;
        // Samples of the two channels alternate, so every second one belongs to the left. Packets
        // are gathered until 24000 of them are there.
        while (left.size() < 24000) {
            PcmPacket packet;
            ASSERT_EQ(handle->audio_receiver.recv_for(5s, packet), RecvStatus::Item);
            for (size_t i = 0; i < packet.samples.size(); i += 2) left.push_back(packet.samples[i]);
        }
        float peak = 0;
        // Only the last 4800 samples count, so silence before the tone comes through does not
        // matter.
        for (size_t i = left.size() - 4800; i < left.size(); ++i) peak = std::max(peak, std::abs(left[i]));
        EXPECT_GT(peak, 0.3f);

        // The choice is kept where only the user can read it.
        first_token = read_file(token_path(*desktop));
        EXPECT_FALSE(first_token.empty());
        // The folder is checked as well as the file, as either one could let other users in.
        EXPECT_EQ(mode_of(token_path(*desktop)), 0600u);
        EXPECT_EQ(mode_of(desktop->data_home() + "/dev.orvel.stream/kv"), 0700u);
        EXPECT_TRUE(check_permission());
        // The first capture is stopped before the second starts, so the second cannot lean on a
        // cast that is still open.
        handle->control.stop();
    }

    // The second stream starts without the dialog; whatever token the portal hands back is kept
    // (portals may renew it at each use).
    auto handle = start_capture(1920, 1080, 60, 4000);
    ASSERT_TRUE(handle.ok());
    H264Decoder decoder;
    DecodedPicture last;
    for (int i = 0; i < 10; ++i) {
        auto pictures = decoder.decode(*next_unit(handle->video_receiver).data);
        ASSERT_EQ(pictures.size(), 1u);
        last = std::move(pictures[0]);
    }
    expect_cast_picture(last, 1280, 720);
    // Still the one dialog from the first start.
    EXPECT_EQ(desktop->dialog_count(), 1u);
    EXPECT_FALSE(read_file(token_path(*desktop)).empty());
    EXPECT_TRUE(check_permission());
    handle->control.stop();
    // Checked after both stops: ending a capture on request must not be logged as a failure.
    EXPECT_FALSE(logs.contains("video pipeline exited"));
}

// width and height describe the cast, out_width and out_height the encoded picture. They differ
// only when the cast does not fit into the requested 1920x1080.
struct FormatCase {
    const char* name;
    const char* format;
    uint32_t cursor_modes;
    int width, height;
    uint32_t out_width, out_height;
};

class ScreenCastFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ScreenCastFormats, EveryOfferedLayoutAndCursorModeGivesTheRightPicture) {
    const FormatCase c = GetParam();
    auto desktop =
        start_desktop({.width = c.width, .height = c.height, .format = c.format, .cursor_modes = c.cursor_modes});
    ASSERT_TRUE(desktop);
    auto handle = start_capture(1920, 1080, 60, 4000);
    ASSERT_TRUE(handle.ok());
    H264Decoder decoder;
    DecodedPicture last;
    for (int i = 0; i < 15; ++i) {
        EncodedVideoUnit unit = next_unit(handle->video_receiver);
        // Leaves the test before an absent unit would be dereferenced below.
        ASSERT_TRUE(unit.data);
        EXPECT_EQ(unit.width, c.out_width);
        EXPECT_EQ(unit.height, c.out_height);
        auto pictures = decoder.decode(*unit.data);
        ASSERT_EQ(pictures.size(), 1u);
        last = std::move(pictures[0]);
    }
    // The full check reads the cursor at fixed pixel distances, which hold only for an unscaled
    // picture.
    if (c.out_width == static_cast<uint32_t>(c.width)) {
        expect_cast_picture(last, c.width, c.height);
    } else {
        // Scaled down: the bars keep their colours at their (scaled) places.
        for (int i = 0; i < 8; ++i) {
            // Uses the decoded width: for 1920 the bars are sampled from x = 120 to x = 1800.
            const int x = last.width * (2 * i + 1) / 16;
            EXPECT_TRUE(near(last.rgb_at(x, last.height / 4), kBars[i])) << "bar " << i;
        }
    }
    handle->control.stop();
}

// Cursor modes are bit flags: cases without 2 offer no embedded cursor, so the cursor must be
// drawn from metadata. The last case shrinks 2560x1440 by 3/4 to 1920x1080. The names become part
// of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, ScreenCastFormats,
                         ::testing::Values(FormatCase{"rgbx_embedded_cursor", "rgbx", 2 | 4, 1280, 720, 1280, 720},
                                           FormatCase{"rgba_cursor_as_metadata", "rgba", 1 | 4, 1280, 720, 1280, 720},
                                           FormatCase{"bgrx_cursor_as_metadata", "bgrx", 4, 1280, 720, 1280, 720},
                                           FormatCase{"bgrx_2560x1440_fitted", "bgrx", 2, 2560, 1440, 1920, 1080}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The dialog count runs on through the test: 1 after the grant, 2 after the revoked choice, 3
// after the refused one. Each part depends on the token the part before it left behind.
TEST(ScreenCast, GrantRunsTheSelectionAndARevokedChoiceAsksAgain) {
    auto desktop = start_desktop();
    ASSERT_TRUE(desktop);
    log::Capture logs;
    EXPECT_FALSE(check_permission());

    // Grant answers at once; the choice lands when the user has picked.
    EXPECT_TRUE(commands::request_screen_permission().get<bool>());
    // The request returns before the user has picked, so the count and the token can be checked
    // only after this wait.
    pipewire::wait_for_screen_consent_request();
    EXPECT_EQ(desktop->dialog_count(), 1u);
    EXPECT_TRUE(check_permission());
    EXPECT_TRUE(logs.contains("[OrvelStream/win] screen capture granted"));
    EXPECT_EQ(mode_of(token_path(*desktop)), 0600u);
    EXPECT_TRUE(commands::open_screen_recording_settings().is_null());

    // The kept choice starts the stream without a dialog.
    {
        auto handle = start_capture(1920, 1080, 60, 4000);
        ASSERT_TRUE(handle.ok());
        // One unit is enough to show that the cast came up from the kept choice.
        next_unit(handle->video_receiver);
        EXPECT_EQ(desktop->dialog_count(), 1u);
    }

    // Revoked in the desktop's settings: the next start asks once more and keeps the new choice.
    desktop->revoke();
    auto handle = start_capture(1920, 1080, 60, 4000);
    ASSERT_TRUE(handle.ok());
    H264Decoder decoder;
    DecodedPicture last;
    for (int i = 0; i < 10; ++i) {
        auto pictures = decoder.decode(*next_unit(handle->video_receiver).data);
        ASSERT_EQ(pictures.size(), 1u);
        last = std::move(pictures[0]);
    }
    expect_cast_picture(last, 1280, 720);
    EXPECT_EQ(desktop->dialog_count(), 2u);
    EXPECT_FALSE(read_file(token_path(*desktop)).empty());
    EXPECT_TRUE(check_permission());
    handle->control.stop();

    // A backend that refuses the stored choice outright: the start asks once more without it.
    desktop->reject_restore();
    auto again = start_capture(1920, 1080, 60, 4000);
    ASSERT_TRUE(again.ok());
    next_unit(again->video_receiver);
    EXPECT_EQ(desktop->dialog_count(), 3u);
    // Exactly one such line: the retry happens once and does not loop.
    EXPECT_EQ(logs.count("[OrvelStream/win] the desktop portal rejected the stored screen choice, asking again: "
                         "the desktop portal refused SelectSources (response 2)"),
              1u);
    EXPECT_TRUE(check_permission());
    again->control.stop();
    EXPECT_FALSE(logs.contains("video pipeline exited"));
}

// Covers both ways to the dialog, the grant and the stream start, with the same cancelled answer.
TEST(ScreenCast, ACancelledDialogGrantsNothingAndEndsTheStartWithAClearError) {
    auto desktop = start_desktop();
    ASSERT_TRUE(desktop);
    desktop->set_dialog_answer("cancel");
    log::Capture logs;

    // True although the user will cancel: the value says only that the request was made. The
    // outcome shows in check_permission().
    EXPECT_TRUE(commands::request_screen_permission().get<bool>());
    pipewire::wait_for_screen_consent_request();
    EXPECT_FALSE(check_permission());
    EXPECT_EQ(logs.count("[OrvelStream/win] screen capture not granted: the screen selection was cancelled"), 1u);

    auto handle = start_capture(1920, 1080, 60, 4000);
    // The start succeeds because the dialog runs after it returns. The cancelled choice shows as a
    // video channel that closes without an item.
    ASSERT_TRUE(handle.ok());
    EncodedVideoUnit unit;
    EXPECT_EQ(handle->video_receiver.recv_for(10s, unit), RecvStatus::Closed);
    // Stop before reading the log, since the video thread may write its last line after the
    // channel has closed.
    handle->control.stop();
    bool found = false;
    for (const auto& r : logs.records()) {
        if (r.message == "[OrvelStream/win] video pipeline exited: the screen selection was cancelled") {
            found = true;
            EXPECT_EQ(r.level, log::Level::Error);
        }
    }
    EXPECT_TRUE(found);
    // One dialog for the grant and one for the start: a cancelled choice is not remembered as an
    // answer.
    EXPECT_EQ(desktop->dialog_count(), 2u);
    EXPECT_FALSE(check_permission());
}

TEST(ScreenCast, AStopWhileTheDialogIsOpenTakesTheDialogAwayAndEndsQuietly) {
    auto desktop = start_desktop();
    ASSERT_TRUE(desktop);
    // The dialog stays unanswered, so only the stop can end it.
    desktop->set_dialog_answer("wait");
    log::Capture logs;
    auto handle = start_capture(1920, 1080, 60, 4000);
    ASSERT_TRUE(handle.ok());
    // The dialog opens after start_capture() has returned, so it is polled for up to 500 x 10 ms,
    // or 5 s.
    for (int i = 0; i < 500 && desktop->dialog_count() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(desktop->dialog_count(), 1u);

    const auto before = std::chrono::steady_clock::now();
    handle->control.stop();
    // The bound shows that stopping interrupts the wait for the user instead of sitting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EncodedVideoUnit unit;
    EXPECT_EQ(handle->video_receiver.recv_for(5s, unit), RecvStatus::Closed);
    EXPECT_FALSE(logs.contains("video pipeline exited"));
    // The closed request reaches the backend through the portal, possibly after stop() has
    // returned, so this allows up to 2 s.
    for (int i = 0; i < 200 && desktop->dialogs_closed() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(desktop->dialogs_closed(), 1u);
}

// message is the start of the expected log line, not the whole of it. end is the control that
// breaks the running cast.
struct EndCase {
    const char* name;
    void (PortalDesktop::*end)();
    const char* message;
};

class ScreenCastEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(ScreenCastEnds, TheVideoChannelEndsWithTheReasonLogged) {
    const EndCase c = GetParam();
    auto desktop = start_desktop();
    ASSERT_TRUE(desktop);
    log::Capture logs;
    auto handle = start_capture(1920, 1080, 60, 4000);
    ASSERT_TRUE(handle.ok());
    // Ten units first, so the cast ends in the middle of a stream and not during its start.
    for (int i = 0; i < 10; ++i) next_unit(handle->video_receiver);

    ((*desktop).*(c.end))();
    EncodedVideoUnit unit;
    RecvStatus status;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Units already queued come out before the closing, so they are drained. A timeout leaves the
    // loop as well, and the deadline ends it if units keep coming; in both cases the status is not
    // Closed and the check below fails.
    while ((status = handle->video_receiver.recv_for(5s, unit)) == RecvStatus::Item &&
           std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_EQ(status, RecvStatus::Closed) << "the video channel went on after the cast ended";
    handle->control.stop();  // joins the video thread, which logs after its channel has ended
    bool found = false;
    for (const auto& r : logs.records()) {
        // Matches only at the start of the message, as the rest of the line may vary.
        if (r.message.rfind(c.message, 0) == 0) {
            found = true;
            EXPECT_EQ(r.level, log::Level::Error);
            EXPECT_EQ(r.target, "orvelstream_lib::capture::win");
        }
    }
    EXPECT_TRUE(found) << "no line starting with " << c.message;
}

// The second text is the beginning of the first, so the removed stream must be named as the cause,
// while for the closed session the general line is enough.
INSTANTIATE_TEST_SUITE_P(
    Ends, ScreenCastEnds,
    ::testing::Values(EndCase{"stream_removed", &PortalDesktop::end_streams,
                              "[OrvelStream/win] video pipeline exited: the screen cast ended: the screen cast's "
                              "PipeWire stream"},
                      EndCase{"session_closed", &PortalDesktop::close_sessions,
                              "[OrvelStream/win] video pipeline exited: the screen cast ended"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Consent is unknown at first and counts as given once a start has found no screen cast, so the
// order of the two permission checks matters.
TEST(ScreenCast, WithoutAPortalTheStartSaysSoAndGrantLetsThePageThrough) {
    auto desktop = start_desktop({.portal = false});
    ASSERT_TRUE(desktop);
    log::Capture logs;
    EXPECT_FALSE(check_permission());
    auto handle = start_capture(1920, 1080, 60, 4000);
    ASSERT_TRUE(handle.ok());
    EncodedVideoUnit unit;
    // As with a cancelled dialog, the start itself succeeds and the failure arrives as a closed
    // channel.
    EXPECT_EQ(handle->video_receiver.recv_for(10s, unit), RecvStatus::Closed);
    handle->control.stop();
    EXPECT_TRUE(logs.contains("[OrvelStream/win] video pipeline exited: the desktop portal offers no screen cast: "));
    // Nothing can be kept on such a desktop: the page goes on to the stream panel, whose start shows
    // the error above.
    EXPECT_TRUE(check_permission());
}

}  // namespace
}  // namespace orvel
