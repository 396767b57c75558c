// Figures for the whole capture at 1080p60 through the desktop portal and PipeWire, to set beside
// bench_capture's (X11): units per second, CPU cores used by this process and by each server,
// latency from a unit's stamp to its arrival, peak memory. The picture comes from the test
// ScreenCast backend (a whole new 1920x1080 frame 60 times a second, drawn on the CPU where a
// compositor would use its GPU), or with "gnome" from mutter (headless, one virtual monitor,
// software rendering) showing GStreamer's colour bars with moving noise, through GNOME's portal
// backend; sound through PipeWire's PulseAudio server. Not a test: run by hand.
//
//   bench_screencast [seconds=30] [width=1920] [height=1080] [test|gnome]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/pipewire/portal_desktop.h"
#include "core/log.h"
#include "support/process_stats.h"

using namespace orvel;
using namespace std::chrono_literals;

namespace {

// A server that is not running (pid 0) used no CPU; 0 must not read as this process.
double server_cpu_seconds(pid_t pid) { return pid > 0 ? testing::cpu_seconds(pid) : 0; }

double percentile_ms(std::vector<uint64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const int width = argc > 2 ? std::atoi(argv[2]) : 1920;
    const int height = argc > 3 ? std::atoi(argv[3]) : 1080;
    log::init_with("warn", "never");

    const bool gnome = argc > 4 && std::string(argv[4]) == "gnome";
    auto desktop = testing::PortalDesktop::start(
        {.backend = gnome ? testing::ScreenCastBackend::Gnome : testing::ScreenCastBackend::Test,
         .pulse = true,
         .width = width,
         .height = height});
    if (!desktop.ok()) return std::fprintf(stderr, "%s\n", desktop.error().full_text().c_str()), 1;
    desktop.value()->export_env();
    if (gnome) {
        if (auto shown = desktop.value()->show_test_picture(); !shown.ok())
            return std::fprintf(stderr, "%s\n", shown.error().full_text().c_str()), 1;
    }
    auto tone = testing::TonePlayer::start(desktop.value()->pulse_server(), 440.0);
    if (!tone.ok()) return std::fprintf(stderr, "%s\n", tone.error().full_text().c_str()), 1;

    const uint64_t start_ns = now_ns();
    auto handle = start_capture(1920, 1080, 60, 8000);
    if (!handle.ok()) return std::fprintf(stderr, "%s\n", handle.error().full_text().c_str()), 1;
    EncodedVideoUnit first;
    if (gnome) {
        // GNOME asks in its dialog first; the answer is the pointer's.
        for (int i = 0; i < 1500 && desktop.value()->gnome_dialogs_opened() == 0; ++i)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(1s);
        RecvStatus got = RecvStatus::Timeout;
        for (int attempt = 0; attempt < 3 && got == RecvStatus::Timeout; ++attempt) {
            (void)desktop.value()->answer_gnome_dialog();
            got = handle->video_receiver.recv_for(5s, first);
        }
        if (got != RecvStatus::Item) return std::fprintf(stderr, "no picture through GNOME's portal\n"), 1;
    } else if (handle->video_receiver.recv_for(10s, first) != RecvStatus::Item) {
        return std::fprintf(stderr, "no picture through the portal within 10 s\n"), 1;
    }
    const double first_ms = static_cast<double>(now_ns() - start_ns) / 1e6;

    std::thread audio_thread([&] {
        while (handle->audio_receiver.recv()) {
        }
    });

    // Two seconds of warm-up: encoder start, first keyframes.
    const uint64_t warm_until = now_ns() + 2'000'000'000ULL;
    while (now_ns() < warm_until) handle->video_receiver.recv_for(100ms, *std::make_unique<EncodedVideoUnit>());

    const char* servers[] = {"backend",     "mutter",         "gst-launch",        "pipewire",
                             "wireplumber", "pipewire-pulse", "xdg-desktop-portal"};
    std::vector<double> server0;
    for (const char* s : servers) server0.push_back(server_cpu_seconds(desktop.value()->pid_of(s)));
    const double cpu0 = testing::cpu_seconds();
    const double video_cpu0 = testing::thread_cpu_seconds("orvelstream-vid");
    const double pw_cpu0 = testing::thread_cpu_seconds("orvelstream-pw");
    const double audio_cpu0 = testing::thread_cpu_seconds("orvelstream-aud");
    const uint64_t t0 = now_ns();
    const uint64_t end = t0 + static_cast<uint64_t>(seconds) * 1'000'000'000ULL;
    std::vector<uint64_t> video_lag;
    size_t units = 0, keyframes = 0, bytes = 0;
    while (now_ns() < end) {
        EncodedVideoUnit unit;
        if (handle->video_receiver.recv_for(100ms, unit) != RecvStatus::Item) continue;
        video_lag.push_back(now_ns() - unit.timestamp_ns);
        ++units;
        keyframes += unit.keyframe ? 1 : 0;
        bytes += unit.data->size();
    }
    const double wall = static_cast<double>(now_ns() - t0) / 1e9;
    const double cpu = testing::cpu_seconds() - cpu0;
    const double video_cpu = testing::thread_cpu_seconds("orvelstream-vid") - video_cpu0;
    const double pw_cpu = testing::thread_cpu_seconds("orvelstream-pw") - pw_cpu0;
    const double audio_cpu = testing::thread_cpu_seconds("orvelstream-aud") - audio_cpu0;
    std::vector<double> server_cpu;
    for (size_t i = 0; i < std::size(servers); ++i)
        server_cpu.push_back(server_cpu_seconds(desktop.value()->pid_of(servers[i])) - server0[i]);

    handle->control.stop();
    audio_thread.join();
    rusage u{};
    getrusage(RUSAGE_SELF, &u);

    std::printf(
        "screen-cast benchmark: %dx%d cast through xdg-desktop-portal + PipeWire, preset 1920x1080 @ 60 fps, "
        "8000 kbps, %.1f s measured\n",
        width, height, wall);
    std::printf(
        "picture from:                      %s\n",
        gnome ? "mutter (headless, software rendering) + xdg-desktop-portal-gnome" : "the test ScreenCast backend");
    std::printf("start to first unit (portal, PipeWire, encoder%s): %.0f ms\n", gnome ? ", dialog" : "", first_ms);
    std::printf("video units per second:            %.2f  (target >= 59.0)\n", static_cast<double>(units) / wall);
    std::printf("keyframes:                         %zu\n", keyframes);
    std::printf("video bitrate:                     %.0f kbit/s\n", static_cast<double>(bytes) * 8 / wall / 1000);
    std::printf("CPU cores, whole process:          %.3f  (target <= 0.8)\n", cpu / wall);
    std::printf("  of which video + encoder threads: %.3f\n", video_cpu / wall);
    std::printf("  of which PipeWire thread (copy): %.3f\n", pw_cpu / wall);
    std::printf("  of which audio thread:           %.3f\n", audio_cpu / wall);
    for (size_t i = 0; i < std::size(servers); ++i) {
        if (desktop.value()->pid_of(servers[i]) > 0)
            std::printf("CPU cores, %-23s %.3f\n", (std::string(servers[i]) + ":").c_str(), server_cpu[i] / wall);
    }
    std::printf("machine load average at the end:   %s", (testing::load_average() + "\n").c_str());
    std::printf("video stamp->arrival median:       %.2f ms\n", percentile_ms(video_lag, 0.5));
    std::printf("video stamp->arrival p95:          %.2f ms\n", percentile_ms(video_lag, 0.95));
    std::printf("peak RSS:                          %.1f MiB\n", static_cast<double>(u.ru_maxrss) / 1024.0);
    return 0;
}
