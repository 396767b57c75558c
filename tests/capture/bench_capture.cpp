// Figures for the whole capture at 1080p60 on Xvfb with a moving window and a tone playing:
// units per second, CPU cores used, latency from a unit's stamp to its arrival, peak memory, and
// the audio packets' latency. Not a test: run by hand.
//
//   bench_capture [seconds=30] [width=1920] [height=1080]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "core/log.h"
#include "support/desktop.h"
#include "support/process_stats.h"

using namespace orvel;
using namespace std::chrono_literals;

namespace {

double median_ms(std::vector<uint64_t> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[v.size() / 2]) / 1e6;
}

// p is a fraction, 0.95 and not 95. The index is p times the count, cut to a whole number: 200
// samples at 0.95 give index 190. The cap at size - 1 matters for p = 1.0, which would otherwise
// read one past the end.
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

    auto display = testing::VirtualDisplay::start(width, height);
    if (!display.ok()) return std::fprintf(stderr, "%s\n", display.error().full_text().c_str()), 1;
    auto sound = testing::SoundServer::start();
    if (!sound.ok()) return std::fprintf(stderr, "%s\n", sound.error().full_text().c_str()), 1;
    // start_capture is given neither a display nor a sound server, so both have to be in the
    // environment before it is called.
    display.value()->export_env();
    sound.value()->export_env();
    auto scene = testing::SceneDrawer::open(display.value()->name());
    if (!scene.ok()) return 1;
    scene.value()->show_colour_bars();
    scene.value()->show_block(0, 0, width / 4, height / 4, 0xFF8000);
    scene.value()->start_animation(60);
    auto tone = testing::TonePlayer::start(sound.value()->server(), 440.0);
    if (!tone.ok()) return 1;

    // The preset is fixed: the width and height arguments size only the virtual screen and its
    // moving block. A run with another screen size therefore still asks for 1920x1080 output.
    auto handle = start_capture(1920, 1080, 60, 8000);
    if (!handle.ok()) return std::fprintf(stderr, "%s\n", handle.error().full_text().c_str()), 1;

    // Audio on a thread of its own, as the publisher drains it.
    std::mutex audio_mutex;
    // Filled by the audio thread only while measuring is set, so packets from the warm-up and from
    // the still screen stay out of the audio figures.
    std::vector<uint64_t> audio_lag;
    std::atomic<bool> measuring{false};
    std::thread audio_thread([&] {
        // recv blocks and comes back empty once the channel has ended, which is what lets this
        // thread finish after the stop.
        while (auto packet = handle->audio_receiver.recv()) {
            // Taken before the flag and the lock, so a wait for the mutex is not counted as
            // latency.
            const uint64_t lag = now_ns() - packet->timestamp_ns;
            if (measuring.load()) {
                std::lock_guard lock(audio_mutex);
                audio_lag.push_back(lag);
            }
        }
    });

    // Two seconds of warm-up: encoder start, first keyframes.
    const uint64_t warm_until = now_ns() + 2'000'000'000ULL;
    while (now_ns() < warm_until) handle->video_receiver.recv_for(100ms, *std::make_unique<EncodedVideoUnit>());

    measuring.store(true);
    const double cpu0 = testing::cpu_seconds();
    // The shorter name is the common start of the three below, whose figures are printed as parts
    // of this one. Each counter is read before and after the run and subtracted, which leaves out
    // the start-up.
    const double capture_cpu0 = testing::thread_cpu_seconds("orvelstream-");
    const double video_cpu0 = testing::thread_cpu_seconds("orvelstream-vid");
    const double grab_cpu0 = testing::thread_cpu_seconds("orvelstream-gra");
    const double audio_cpu0 = testing::thread_cpu_seconds("orvelstream-aud");
    const double xvfb_cpu0 = testing::cpu_seconds(display.value()->pid());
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
    // The last receive can wait up to 100 ms past the end, so rates are divided by the time that
    // really passed and not by the requested seconds.
    const double wall = static_cast<double>(now_ns() - t0) / 1e9;
    const double cpu = testing::cpu_seconds() - cpu0;
    const double capture_cpu = testing::thread_cpu_seconds("orvelstream-") - capture_cpu0;
    const double video_cpu = testing::thread_cpu_seconds("orvelstream-vid") - video_cpu0;
    const double grab_cpu = testing::thread_cpu_seconds("orvelstream-gra") - grab_cpu0;
    const double audio_cpu = testing::thread_cpu_seconds("orvelstream-aud") - audio_cpu0;
    const double xvfb_cpu = testing::cpu_seconds(display.value()->pid()) - xvfb_cpu0;
    measuring.store(false);

    // A few seconds of a still screen: no grabs, the last picture is encoded again.
    scene.value()->stop_animation();
    // The default 30 seconds give 5 here; anything below 24 gives the minimum of 3.
    const int still_seconds = std::max(3, seconds / 6);
    const double still_self0 = testing::cpu_seconds();
    const double still_x0 = testing::cpu_seconds(display.value()->pid());
    const double still_grab0 = testing::thread_cpu_seconds("orvelstream-gra");
    const uint64_t s0 = now_ns();
    size_t still_units = 0;
    while (now_ns() < s0 + static_cast<uint64_t>(still_seconds) * 1'000'000'000ULL) {
        EncodedVideoUnit unit;
        if (handle->video_receiver.recv_for(100ms, unit) == RecvStatus::Item) ++still_units;
    }
    const double still_wall = static_cast<double>(now_ns() - s0) / 1e9;
    // Unlike the counters of the moving phase, which are divided when printed, the still figures
    // are turned into cores at once.
    const double still_self = (testing::cpu_seconds() - still_self0) / still_wall;
    const double still_x = (testing::cpu_seconds(display.value()->pid()) - still_x0) / still_wall;
    const double still_grab = (testing::thread_cpu_seconds("orvelstream-gra") - still_grab0) / still_wall;

    // The stop has to come before the join: the audio thread sits in recv until its channel ends.
    handle->control.stop();
    audio_thread.join();
    // The peak covers the whole life of this process, warm-up and still screen included, but not
    // the X server, which is a process of its own. Linux reports it in KiB, hence the division by
    // 1024 for MiB.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);

    std::printf("capture benchmark: %dx%d screen, preset 1920x1080 @ 60 fps, 8000 kbps, %.1f s measured\n", width,
                height, wall);
    std::printf("video units per second:            %.2f  (target >= 59.0)\n", static_cast<double>(units) / wall);
    std::printf("keyframes:                         %zu\n", keyframes);
    // Bytes to kilobits per second: 30,000,000 bytes in 30 s make 8000 kbit/s, the bitrate asked
    // for above.
    std::printf("video bitrate:                     %.0f kbit/s\n", static_cast<double>(bytes) * 8 / wall / 1000);
    std::printf("CPU cores, whole process:          %.3f  (target <= 0.8)\n", cpu / wall);
    std::printf("CPU cores, capture threads only:   %.3f\n", capture_cpu / wall);
    std::printf("  of which video + encoder threads: %.3f\n", video_cpu / wall);
    std::printf("  of which grabber thread:         %.3f\n", grab_cpu / wall);
    std::printf("  of which audio thread:           %.3f\n", audio_cpu / wall);
    std::printf("CPU cores, X server (grabs, drawing):%.3f\n", xvfb_cpu / wall);
    std::printf("machine load average at the end:   %s", (testing::load_average() + "\n").c_str());
    std::printf("video stamp->arrival median:       %.2f ms  (target <= 12)\n", median_ms(video_lag));
    std::printf("video stamp->arrival p95:          %.2f ms\n", percentile_ms(video_lag, 0.95));
    {
        std::lock_guard lock(audio_mutex);
        std::printf("audio packets:                     %zu\n", audio_lag.size());
        std::printf("audio stamp->arrival median:       %.2f ms  (target <= 30)\n", median_ms(audio_lag));
        std::printf("audio stamp->arrival p95:          %.2f ms\n", percentile_ms(audio_lag, 0.95));
    }
    std::printf("still screen, %.1f s: units/s %.2f, CPU cores process %.3f, grabber %.3f, X server %.3f\n", still_wall,
                static_cast<double>(still_units) / still_wall, still_self, still_grab, still_x);
    std::printf("peak RSS:                          %.1f MiB\n", static_cast<double>(u.ru_maxrss) / 1024.0);
    return 0;
}
