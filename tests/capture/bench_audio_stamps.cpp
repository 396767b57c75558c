// How well the audio pipeline's packet stamps tell when a sound was played: the time-code scene
// plays a beep starting exactly at every whole second (wall clock) into a private sound server's
// null sink, the pipeline records its monitor, and each beep's start is found in the samples.
// Prints the stamp's error (stamped start minus true start) per beep and their spread. A stamp
// that is late makes a receiver play the sound late against the picture. Also prints how long after
// its last sample was played each packet arrives: with the wait for a whole Opus frame, what the
// capture adds to the sound's latency. Not a test: run by hand.
//
//   bench_audio_stamps [seconds=20]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "support/desktop.h"
#include "support/process_stats.h"
#include "support/timecode_scene.h"

using namespace orvel;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    auto sound = testing::SoundServer::start();
    if (!sound.ok()) return 1;
    sound.value()->export_env();
    auto scene = testing::TimecodeScene::start("", sound.value()->server());
    if (!scene.ok()) return 1;

    auto [tx, rx] = unbounded_channel<PcmPacket>();
    auto shared = std::make_shared<CaptureShared>(0);
    std::thread audio(
        [shared, sender = std::move(tx)]() mutable { (void)run_audio_pipeline(shared, std::move(sender)); });

    const double wall_minus_mono_ms = testing::wall_minus_monotonic_ms();
    testing::BeepOnsetFinder finder;
    std::vector<double> errors;
    std::vector<double> arrival_ms;  // per packet: arrival minus the stamp of its end
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        PcmPacket p;
        if (rx.recv_for(200ms, p) != RecvStatus::Item) continue;
        const uint64_t end_ns = p.timestamp_ns + p.samples.size() / 2 * 1'000'000'000ULL / 48000;
        arrival_ms.push_back((static_cast<double>(now_ns()) - static_cast<double>(end_ns)) / 1e6);
        for (double stamped : finder.feed(p.samples, static_cast<double>(p.timestamp_ns) / 1e6 + wall_minus_mono_ms)) {
            const double truth = std::floor(stamped / 1000.0 + 0.5) * 1000.0;  // the nearest whole second
            errors.push_back(stamped - truth);
            std::printf("  beep: stamped %+.1f ms from its true start\n", stamped - truth);
        }
    }
    shared->stop_requested.store(true);
    audio.join();
    if (errors.empty()) {
        std::printf("no beep found\n");
        return 1;
    }
    std::sort(errors.begin(), errors.end());
    std::sort(arrival_ms.begin(), arrival_ms.end());
    std::printf("packets arrive after their last sample played: median %.1f ms, 90th percentile %.1f ms\n",
                arrival_ms[arrival_ms.size() / 2], arrival_ms[arrival_ms.size() * 9 / 10]);
    std::printf(
        "audio stamps against the true start of %zu beeps: median %+.1f ms, range [%+.1f, %+.1f] ms "
        "(load %s)\n",
        errors.size(), errors[errors.size() / 2], errors.front(), errors.back(), testing::load_average().c_str());
    return 0;
}
