// Screen capture on a real GNOME compositor: mutter running headless with one virtual monitor,
// GNOME's own portal backend and its selection dialog (answered with the pointer, as a user
// would), the real xdg-desktop-portal, PipeWire and WirePlumber. The screen shows GStreamer's
// colour bars in a full-screen window.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "capture/capture.h"
#include "capture/pipewire/portal_desktop.h"
#include "capture/pipewire/screen_consent.h"
#include "commands/permissions.h"
#include "core/log.h"
#include "support/h264_decoder.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::DecodedPicture;
using testing::H264Decoder;
using testing::PortalDesktop;
using testing::Rgb;
using testing::ScreenCastBackend;

// The upper two thirds of GStreamer's "smpte" picture: seven bars of equal width.
constexpr uint32_t kTopBars[7] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF};

DecodedPicture next_picture(Receiver<EncodedVideoUnit>& rx, H264Decoder& decoder) {
    EncodedVideoUnit unit;
    EXPECT_EQ(rx.recv_for(15s, unit), RecvStatus::Item) << "no video unit within 15 s";
    if (!unit.data) return {};
    auto pictures = decoder.decode(*unit.data);
    EXPECT_EQ(pictures.size(), 1u);
    return pictures.empty() ? DecodedPicture{} : std::move(pictures[0]);
}

// Mean difference of the green channel over the noise in the lower right corner.
double noise_difference(const DecodedPicture& a, const DecodedPicture& b) {
    double total = 0;
    int n = 0;
    for (int y = a.height * 4 / 5; y < a.height - 4; y += 7) {
        for (int x = a.width * 4 / 5; x < a.width - 4; x += 7) {
            total += std::abs(a.rgb_at(x, y).g - b.rgb_at(x, y).g);
            ++n;
        }
    }
    return n > 0 ? total / n : 0;
}

TEST(GnomeScreenCast, TheDesktopsDialogPicksTheMonitorOnceAndTheStreamShowsTheScreen) {
    auto started = PortalDesktop::start({.backend = ScreenCastBackend::Gnome});
    ASSERT_TRUE(started.ok()) << started.error().full_text();
    std::unique_ptr<PortalDesktop> desktop = std::move(started.value());
    desktop->export_env();
    pipewire::forget_portal_knowledge_for_test();
    ASSERT_TRUE(desktop->show_test_picture().ok());
    EXPECT_FALSE(commands::check_screen_permission().get<bool>());

    log::Capture logs;
    {
        auto handle = start_capture(1920, 1080, 60, 6000);
        ASSERT_TRUE(handle.ok());
        for (int i = 0; i < 1500 && desktop->gnome_dialogs_opened() == 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(desktop->gnome_dialogs_opened(), 1) << "GNOME's selection dialog did not open";
        std::this_thread::sleep_for(1s);  // drawn and ready for the pointer
        // A click that lands while the dialog still settles is lost, as a user's would be: then
        // the user clicks again.
        EncodedVideoUnit unit;
        RecvStatus got = RecvStatus::Timeout;
        for (int attempt = 0; attempt < 3 && got == RecvStatus::Timeout; ++attempt) {
            ASSERT_TRUE(desktop->answer_gnome_dialog().ok());
            got = handle->video_receiver.recv_for(4s, unit);
        }
        ASSERT_EQ(got, RecvStatus::Item) << "no picture after answering the dialog";

        H264Decoder decoder;
        auto decoded = decoder.decode(*unit.data);
        ASSERT_EQ(decoded.size(), 1u);
        DecodedPicture first = std::move(decoded[0]);
        ASSERT_EQ(first.width, 1280);
        ASSERT_EQ(first.height, 720);
        DecodedPicture last;
        for (int i = 0; i < 30; ++i) last = next_picture(handle->video_receiver, decoder);
        ASSERT_EQ(last.width, 1280);
        for (int i = 0; i < 7; ++i) {
            const int x = 1280 * (2 * i + 1) / 14;
            EXPECT_TRUE(near(last.rgb_at(x, 150), kTopBars[i])) << "bar " << i;
        }
        // The noise moves every frame, and the stream follows it.
        EXPECT_GT(noise_difference(first, last), 20.0);
        // The pointer rests on Share's place, over the magenta bar: the compositor drew it in.
        int cursor_pixels = 0;
        for (int y = 232; y < 250; ++y)
            for (int x = 852; x < 864; ++x) cursor_pixels += near(last.rgb_at(x, y), 0xFF00FF, 60) ? 0 : 1;
        EXPECT_GE(cursor_pixels, 10) << "no cursor at the pointer";
        EXPECT_EQ(decoder.errors(), 0);
        EXPECT_TRUE(logs.contains("[OrvelStream/win] capturing primary monitor: 1280x720"));
        handle->control.stop();
    }
    const std::string token = desktop->data_home() + "/dev.orvel.stream/kv/screencast.restore_token.txt";
    struct stat st {};
    ASSERT_EQ(::stat(token.c_str(), &st), 0) << "GNOME's choice was not kept";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(commands::check_screen_permission().get<bool>());

    // The kept choice: GNOME starts the next cast without its dialog.
    auto handle = start_capture(1920, 1080, 60, 6000);
    ASSERT_TRUE(handle.ok());
    H264Decoder decoder;
    DecodedPicture picture;
    for (int i = 0; i < 10; ++i) picture = next_picture(handle->video_receiver, decoder);
    ASSERT_EQ(picture.width, 1280);
    EXPECT_TRUE(near(picture.rgb_at(1280 / 14, 150), kTopBars[0]));
    EXPECT_EQ(desktop->gnome_dialogs_opened(), 1);
    handle->control.stop();
    EXPECT_FALSE(logs.contains("video pipeline exited"));
}

}  // namespace
}  // namespace orvel
