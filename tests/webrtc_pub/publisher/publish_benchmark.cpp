// Publishing benchmark: `orvelstream publish` streams 1080p60 from a virtual desktop (moving
// scene, 440 Hz tone) to the local werift WHIP receiver; prints what the receiver got per second,
// the sender's CPU use in cores, the time from the start of the command to the first RTP packet at
// the receiver, and the sender's peak memory.
//
//   build/tests/webrtc_pub/publisher/publish_benchmark [--seconds 30] [--quality p1080]
//
// Targets: >= 59 frames per second received, <= 1.0 core, <= 1.5 s to the first packet.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "support/child_process.h"
#include "support/desktop.h"
#include "support/process_stats.h"
#include "webrtc_pub/rtc/whip_receiver_fixture.h"

namespace ot = orvel::testing;
using namespace std::chrono_literals;

namespace {

// Gives 0 while the summary has no numeric frame count, so a missing video track does not throw.
uint64_t frames_of(const nlohmann::json& s) {
    static const auto p = nlohmann::json::json_pointer("/tracks/video/frames");
    return s.contains(p) && s[p].is_number() ? s[p].get<uint64_t>() : 0;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30;
    std::string quality = "p1080";
    // Options are read in pairs: `--seconds 10 --quality p540` is handled at i = 1 and i = 3. A
    // last word without a value is ignored, as are unknown pairs.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--quality") == 0) quality = argv[i + 1];
    }
    const std::string program = ot::binary_dir(ORVEL_DEFAULT_BINARY_DIR) + "/orvelstream";

    auto display = ot::VirtualDisplay::start(1920, 1080);
    auto sound = ot::SoundServer::start();
    // Either one may have failed; the message leaves the text of the working one empty.
    if (!display.ok() || !sound.ok()) {
        std::fprintf(stderr, "cannot start the virtual desktop: %s%s\n",
                     display.ok() ? "" : display.error().full_text().c_str(),
                     sound.ok() ? "" : sound.error().full_text().c_str());
        return 1;
    }
    display.value()->export_env();
    sound.value()->export_env();
    auto scene = ot::SceneDrawer::open(display.value()->name());
    auto tone = ot::TonePlayer::start(sound.value()->server(), 440.0);
    if (!scene.ok() || !tone.ok()) {
        std::fprintf(stderr, "cannot start the scene or the tone\n");
        return 1;
    }
    scene.value()->show_colour_bars();
    scene.value()->start_animation(60);

    auto receiver = ot::WhipReceiver::start();
    if (!receiver.ok()) {
        std::fprintf(stderr, "cannot start the receiver: %s\n", receiver.error().full_text().c_str());
        return 1;
    }
    auto& rx = *receiver.value();

    const std::string log_path = "/tmp/orvel-publish-benchmark.log";
    // The sender has to outlive the measurement, because its CPU time and memory are read by
    // process id. With 30 seconds it streams for 35, of which the settling time and the window
    // take 32.
    std::vector<std::string> args = {program,     "publish", "--whip-url", rx.whip_url(),
                                     "--quality", quality,   "--duration", std::to_string(seconds + 5)};
    // The start is taken on two clocks before the spawn, so process start counts: now_ns for the
    // first packet, the wall clock for the timestamps in the sender's log.
    const uint64_t spawned_ns = orvel::now_ns();
    const auto spawned_wall = std::chrono::system_clock::now();
    auto sender = ot::spawn_logged(args, log_path);
    if (!sender.ok()) {
        std::fprintf(stderr, "%s\n", sender.error().full_text().c_str());
        return 1;
    }
    const pid_t pid = sender.value().pid();

    // The first RTP packet at the receiver, as seen from here (event lines polled every 2 ms).
    uint64_t first_packet_ns = 0;
    // Gives up 30 seconds after the spawn.
    while (first_packet_ns == 0 && orvel::now_ns() - spawned_ns < 30'000'000'000ULL) {
        for (const auto& e : rx.events()) {
            // The time is read here and not from the event, so that it is on the same clock as
            // spawned_ns.
            if (e.value("event", "") == "first-packet") first_packet_ns = orvel::now_ns();
        }
        if (first_packet_ns == 0) std::this_thread::sleep_for(2ms);
    }
    if (first_packet_ns == 0) {
        std::fprintf(stderr, "no packet arrived; see %s\n", log_path.c_str());
        sender.value().kill();
        return 1;
    }

    std::this_thread::sleep_for(2s);  // past the start-up backlog
    // Both ends of the window read the summary, the CPU time and the clock in the same order, so
    // the small delays between the readings largely cancel out.
    auto s0 = rx.summary();
    const double cpu0 = ot::cpu_seconds(pid);
    const uint64_t t0 = orvel::now_ns();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto s1 = rx.summary();
    const double cpu1 = ot::cpu_seconds(pid);
    const uint64_t t1 = orvel::now_ns();
    // Read before wait(), since the process's status is gone once it has ended.
    const long peak_kb = ot::status_kb(pid, "VmHWM");

    // Lets the sender finish its own duration, which also completes the log that is read below.
    const int exit_code = sender.value().wait();
    // The measured length, not `seconds`: the sleep and the summary request both add to it.
    const double wall = static_cast<double>(t1 - t0) / 1e9;
    // 1800 new frames in 30.0 s give 60.0; a failed summary shows as 0.
    const double fps =
        s0.ok() && s1.ok() ? static_cast<double>(frames_of(s1.value()) - frames_of(s0.value())) / wall : 0;
    std::printf("publishing %s for %.1f s to the local WHIP receiver (werift), virtual 1920x1080 desktop\n",
                quality.c_str(), wall);
    std::printf("  frames per second received:        %.1f  (target >= 59)\n", fps);
    // CPU seconds per second of wall time: 24 s used in a 30 s window is 0.80 cores.
    std::printf("  sender CPU:                         %.2f cores  (target <= 1.0)\n", (cpu1 - cpu0) / wall);
    std::printf("  command start -> first RTP packet:  %.0f ms  (target <= 1500; includes process start)\n",
                static_cast<double>(first_packet_ns - spawned_ns) / 1e6);
    std::printf("  sender peak memory (VmHWM):         %.1f MB\n", static_cast<double>(peak_kb) / 1024.0);
    std::printf("  sender exit status:                 %d\n", exit_code);

    // Where the start-up time goes, from the sender's own log (UTC timestamps, millisecond precision).
    std::printf("  start-up, from the command's start:\n");
    // Text to look for in the log, then the label to print for it.
    const std::pair<const char*, const char*> milestones[] = {
        {"[OrvelStream/win] capture started", "capture started"},
        {"[OrvelStream] capture ready", "first video frame and audio buffer in"},
        {"[OrvelStream] WHIP resource URL", "offer posted, answer received"},
        {"[OrvelStream] peer connection state -> connected", "connected (ICE + DTLS)"},
    };
    std::ifstream log(log_path);
    std::string line;
    const auto spawn_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(spawned_wall.time_since_epoch()).count();
    while (std::getline(log, line)) {
        // Printed in the log's order, and again for each further line that matches.
        for (const auto& [needle, label] : milestones) {
            // A full timestamp takes 24 characters: 10 for the date, the T, 12 for the time and
            // the Z.
            if (line.find(needle) == std::string::npos || line.size() < 24) continue;
            std::tm tm{};
            int ms = 0;
            // Seven converted fields mean a complete timestamp; lines that begin otherwise are
            // skipped.
            if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                            &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
                continue;
            }
            // tm counts years from 1900 and months from 0.
            tm.tm_year -= 1900;
            tm.tm_mon -= 1;
            // timegm reads the fields as UTC, as the log writes them; mktime would shift them by
            // the local time zone.
            const long long at = static_cast<long long>(timegm(&tm)) * 1000 + ms;
            std::printf("    +%5lld ms  %s\n", at - spawn_ms, label);
        }
    }
    std::printf("  (the sender's log: %s)\n", log_path.c_str());
    // Targets are printed but not enforced: only a failed set-up or a missing first packet gives
    // status 1.
    return 0;
}
