// What streaming costs the sender while the screen stands still and while it moves: `orvelstream
// publish` streams a virtual 1920x1080 desktop at p1080 (60 fps) to Debian's Chromium, which plays
// it. Each run measures the sender's CPU over the measured window after a warm-up; the still runs
// also read what the browser saw in that window (freezes, frames decoded), since a cheap still
// desktop is worth nothing if the viewer's picture stops. Prints every run and the medians.
//
//   build/tests/webrtc_pub/publisher/screen_cpu_benchmark [--runs 3] [--seconds 20] [--warmup 5]
//       [--scene still|moving|both] [--still-bars] [--program PATH]
//
// still:  a detailed desktop picture (windows with lines of text-like glyphs, a photo-like area),
//         no cursor, nothing moves; --still-bars shows the colour bars instead.
// moving: colour bars with a block moving at 60 fps and the time-code scene (as browser_benchmark).
// The machine's load is printed with the figures: on a shared machine, compare runs made at quiet
// moments.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/desktop.h"
#include "support/process_stats.h"
#include "support/timecode_scene.h"
#include "webrtc_pub/rtc/browser_receiver_fixture.h"

namespace ot = orvel::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Options {
    int runs = 3;
    int seconds = 20;
    int warmup = 5;
    bool still = true;
    bool moving = true;
    bool still_bars = false;
    std::string program;
};

struct RunFigures {
    double cpu_cores = NAN;
    double freezes = NAN;
    double freeze_ms = NAN;
    double decoded_per_second = NAN;
    double keyframes_per_second = NAN;
    std::string threads;  // the busiest threads of the sender
};

// CPU seconds of each thread of `pid` by thread name (threads of one name added up).
std::map<std::string, double> cpu_by_thread(pid_t pid) {
    std::map<std::string, double> out;
    for (const auto& thread : ot::threads_of(pid)) out[thread.name] += thread.cpu_seconds;
    return out;
}

// The threads that took most, as "name 0.012" in cores over `wall` seconds.
std::string busiest_threads(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                            double wall) {
    std::vector<std::pair<double, std::string>> used;
    for (const auto& [name, seconds] : after) {
        const auto was = before.find(name);
        used.emplace_back((seconds - (was == before.end() ? 0.0 : was->second)) / wall, name);
    }
    std::sort(used.rbegin(), used.rend());
    std::string text;
    for (size_t i = 0; i < used.size() && i < 8; ++i) {
        char item[64];
        std::snprintf(item, sizeof item, "%s%s %.3f", i ? ", " : "", used[i].second.c_str(), used[i].first);
        text += item;
    }
    return text;
}

double num(const json& j, const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_number() ? j[key].get<double>() : 0.0;
}

double video_delta(const json& a, const json& b, const char* key) {
    return num(b.value("video", json::object()), key) - num(a.value("video", json::object()), key);
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

// One desktop, one browser, one sender; nullopt-like NaN figures when something did not start.
RunFigures measure_once(const Options& opt, const std::string& program, bool still) {
    RunFigures out;
    auto display = ot::VirtualDisplay::start(1920, 1080);
    auto sound = ot::SoundServer::start();
    if (!display.ok() || !sound.ok()) {
        std::fprintf(stderr, "cannot start the virtual desktop\n");
        return out;
    }
    display.value()->export_env();
    sound.value()->export_env();
    auto drawer = ot::SceneDrawer::open(display.value()->name());
    if (!drawer.ok()) return out;
    std::unique_ptr<ot::TimecodeScene> scene;
    if (still) {
        if (opt.still_bars)
            drawer.value()->show_colour_bars();
        else
            drawer.value()->show_busy_desktop();
        drawer.value()->hide_cursor();
    } else {
        drawer.value()->show_colour_bars();
        drawer.value()->start_animation(60);
        auto started = ot::TimecodeScene::start(display.value()->name(), sound.value()->server());
        if (!started.ok()) {
            std::fprintf(stderr, "cannot start the time-code scene: %s\n", started.error().full_text().c_str());
            return out;
        }
        scene = std::move(started).value();
    }
    drawer.value()->sync();

    auto browser = ot::BrowserReceiver::start({.screen_width = 1920, .play_sound = false});
    if (!browser.ok()) {
        std::fprintf(stderr, "%s\n", browser.error().full_text().c_str());
        return out;
    }
    const std::string log_path = "/tmp/orvel-screen-cpu-benchmark.log";
    std::vector<std::string> args = {
        program,     "publish", "--whip-url", browser.value()->whip_url(),
        "--quality", "p1080",   "--duration", std::to_string(opt.seconds + opt.warmup + 40)};
    auto sender = ot::spawn_logged(args, log_path);
    if (!sender.ok()) {
        std::fprintf(stderr, "%s\n", sender.error().full_text().c_str());
        return out;
    }
    const pid_t pid = sender.value().pid();
    auto stop_sender = [&] {
        sender.value().signal(SIGINT);
        sender.value().wait();
    };

    for (auto until = std::chrono::steady_clock::now() + 30s;; std::this_thread::sleep_for(20ms)) {
        auto s = browser.value()->stats();
        if (s.ok() && num(s.value().value("video", json::object()), "framesDecoded") > 0) break;
        if (std::chrono::steady_clock::now() > until) {
            std::fprintf(stderr, "the browser decoded nothing within 30 s; see %s\n", log_path.c_str());
            stop_sender();
            return out;
        }
    }
    // The warm-up lets the start's keyframes and the still desktop's settling pass.
    std::this_thread::sleep_for(std::chrono::seconds(opt.warmup));
    auto first = browser.value()->stats();
    const double cpu0 = ot::cpu_seconds(pid);
    const auto threads0 = cpu_by_thread(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(opt.seconds));
    const double cpu1 = ot::cpu_seconds(pid);
    const auto threads1 = cpu_by_thread(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto last = browser.value()->stats();
    stop_sender();
    if (!first.ok() || !last.ok()) return out;
    out.cpu_cores = (cpu1 - cpu0) / wall;
    out.threads = busiest_threads(threads0, threads1, wall);
    out.freezes = video_delta(first.value(), last.value(), "freezeCount");
    out.freeze_ms = video_delta(first.value(), last.value(), "totalFreezesDuration") * 1000.0;
    out.decoded_per_second = video_delta(first.value(), last.value(), "framesDecoded") / wall;
    out.keyframes_per_second = video_delta(first.value(), last.value(), "keyFramesDecoded") / wall;
    return out;
}

void report(const char* name, const std::vector<RunFigures>& runs, const char* target) {
    std::vector<double> cpu, freezes, decoded, keyframes;
    for (const RunFigures& r : runs) {
        cpu.push_back(r.cpu_cores);
        freezes.push_back(r.freezes);
        decoded.push_back(r.decoded_per_second);
        keyframes.push_back(r.keyframes_per_second);
    }
    std::printf("  %-7s sender CPU median %.3f cores  (target %s)\n", name, median(cpu), target);
    std::printf("          browser: freezes median %.0f, frames decoded %.1f/s, keyframes %.2f/s\n", median(freezes),
                median(decoded), median(keyframes));
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--runs")
            o.runs = std::max(1, std::atoi(next().c_str()));
        else if (a == "--seconds")
            o.seconds = std::max(1, std::atoi(next().c_str()));
        else if (a == "--warmup")
            o.warmup = std::max(0, std::atoi(next().c_str()));
        else if (a == "--program")
            o.program = next();
        else if (a == "--still-bars")
            o.still_bars = true;
        else if (a == "--scene") {
            const std::string s = next();
            o.still = s == "still" || s == "both";
            o.moving = s == "moving" || s == "both";
            if (!o.still && !o.moving) {
                std::fprintf(stderr, "--scene takes still, moving or both\n");
                std::exit(2);
            }
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            std::exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    const std::string program =
        opt.program.empty() ? ot::binary_dir(ORVEL_DEFAULT_BINARY_DIR) + "/orvelstream" : opt.program;
    const std::string load_before = ot::load_average();
    std::vector<RunFigures> still_runs, moving_runs;
    for (int run = 1; run <= opt.runs; ++run) {
        for (const bool still : {true, false}) {
            if (still ? !opt.still : !opt.moving) continue;
            const RunFigures r = measure_once(opt, program, still);
            std::printf(
                "run %d %-6s: sender CPU %.3f cores; browser: %.0f freezes (%.0f ms), %.1f frames/s decoded, "
                "%.2f keyframes/s\n",
                run, still ? "still" : "moving", r.cpu_cores, r.freezes, r.freeze_ms, r.decoded_per_second,
                r.keyframes_per_second);
            std::printf("      busiest sender threads (cores): %s\n", r.threads.c_str());
            std::fflush(stdout);
            (still ? still_runs : moving_runs).push_back(r);
        }
    }
    std::printf("orvelstream publish p1080 (1920x1080, 60 fps) -> Chromium, %d run(s) of %d s after %d s\n", opt.runs,
                opt.seconds, opt.warmup);
    std::printf("  load average before / after: %s / %s\n", load_before.c_str(), ot::load_average().c_str());
    if (!still_runs.empty()) report("still", still_runs, "<= 0.05, no freeze");
    if (!moving_runs.empty()) report("moving", moving_runs, "no worse than before");
    std::printf("  (the sender's log of the last run: /tmp/orvel-screen-cpu-benchmark.log)\n");
    return 0;
}
