// What a viewer's browser sees: `orvelstream publish` streams a virtual 1920x1080 desktop to
// Debian's Chromium, which answers the WHIP offer itself and plays the stream. The desktop shows
// colour bars, a moving block and the time-code scene (the wall-clock time as a pattern, a flash
// with a beep every second); the browser reads every presented picture back to the time it was
// drawn. Prints, over the measured window: glass-to-glass latency, the receiver's jitter-buffer
// delays, frames dropped, freezes, decoded frame rate, audio/video offset, keyframes, and the
// sender's CPU and peak memory.
//
//   build/tests/webrtc_pub/publisher/browser_benchmark [--seconds 30] [--quality p1080] [--warmup 0]
//       [--program PATH] [--trace] [--loss PCT --delay MS --jitter MS --rate-kbps N] [--cut SEC]
//       [--beep-shift MS]
//       [--scene heavy] [--steps KBPS,KBPS,... --step-seconds 20]
//
// --program runs another build of orvelstream (to compare before and after a change); --trace
// prints the figures of every second; the impairment options put the UDP impairment relay
// between sender and browser; --cut takes the link away for SEC seconds in the middle of the
// measured window and prints how soon after its return the picture moved again. --beep-shift
// plays the beep of every odd second MS ms after its flash (before it when negative, |MS| <= 500):
// the offset of those seconds must read MS more than that of the even ones, which checks the
// audio/video measurement under the very conditions of the run. --scene heavy
// adds a patch of moving noise, so that the stream needs all the bitrate it is given; --steps caps
// the link at each rate in turn for --step-seconds each (from the start of the measured window) and
// prints, per step, what the browser got. The machine's load is printed with the
// figures: on a shared machine, compare runs made at quiet moments.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "support/child_process.h"
#include "support/desktop.h"
#include "support/impairment_relay.h"
#include "support/process_stats.h"
#include "support/timecode_scene.h"
#include "webrtc_pub/rtc/browser_receiver_fixture.h"

namespace ot = orvel::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Options {
    int seconds = 30;
    int warmup = 0;
    std::string quality = "p1080";
    std::string program;
    bool trace = false;
    ot::Impairment impairment;
    bool relay = false;
    int cut_seconds = 0;
    double beep_shift_ms = 0;
    bool heavy = false;
    std::vector<uint32_t> steps_kbps;
    int step_seconds = 20;
};

double num(const json& j, const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_number() ? j[key].get<double>() : 0.0;
}

// The change of `key` between two snapshots of one track's statistics.
double delta(const json& a, const json& b, const char* track, const char* key) {
    return num(b.value(track, json::object()), key) - num(a.value(track, json::object()), key);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<size_t>(
        std::min<double>(static_cast<double>(v.size() - 1), std::floor(p * static_cast<double>(v.size()))));
    return v[i];
}

// Mean delay of what a jitter buffer emitted between two snapshots, in ms: the delay itself, or
// (`key`) the target it aimed at or the minimum it was held to (the part that keeps the two
// tracks in step raises the minimum of the one that arrives early).
double jitter_buffer_ms(const json& a, const json& b, const char* track, const char* key = "jitterBufferDelay") {
    const double emitted = delta(a, b, track, "jitterBufferEmittedCount");
    return emitted > 0 ? delta(a, b, track, key) / emitted * 1000.0 : NAN;
}

struct AvPair {
    double audio_latency;  // beep start -> the browser plays it
    double video_latency;  // flash drawn -> the browser shows it
};

// What the browser plays comes out of a sound server of its own; this records that output and
// notes when each beep starts there, which is when a viewer hears it.
class Speaker {
public:
    static std::unique_ptr<Speaker> start(const std::string& server) {
        auto s = std::unique_ptr<Speaker>(new Speaker());
        auto [tx, rx] = orvel::unbounded_channel<orvel::PcmPacket>();
        // The recording connects to the server PULSE_SERVER names when it starts.
        const char* saved = std::getenv("PULSE_SERVER");
        const std::string restore = saved ? saved : "";
        setenv("PULSE_SERVER", server.c_str(), 1);
        s->capture_ = std::thread([shared = s->shared_, tx = std::move(tx)]() mutable {
            (void)orvel::run_audio_pipeline(shared, std::move(tx));
        });
        orvel::PcmPacket first;
        const bool started = rx.recv_for(10s, first) == orvel::RecvStatus::Item;
        setenv("PULSE_SERVER", restore.c_str(), 1);
        if (!started) return nullptr;
        s->listen_ = std::thread([p = s.get(), rx = std::move(rx)]() mutable {
            const double wall_minus_mono = ot::wall_minus_monotonic_ms();
            ot::BeepOnsetFinder finder;
            orvel::PcmPacket packet;
            while (rx.recv_for(200ms, packet) != orvel::RecvStatus::Closed) {
                if (packet.samples.empty()) continue;
                auto found =
                    finder.feed(packet.samples, static_cast<double>(packet.timestamp_ns) / 1e6 + wall_minus_mono);
                packet.samples.clear();
                std::lock_guard lock(p->mutex_);
                p->onsets_.insert(p->onsets_.end(), found.begin(), found.end());
            }
        });
        return s;
    }
    ~Speaker() {
        shared_->stop_requested.store(true);
        if (capture_.joinable()) capture_.join();
        if (listen_.joinable()) listen_.join();
    }
    std::vector<double> onsets() {
        std::lock_guard lock(mutex_);
        return onsets_;
    }

private:
    Speaker() = default;
    std::shared_ptr<orvel::CaptureShared> shared_ = std::make_shared<orvel::CaptureShared>(0);
    std::thread capture_;
    std::thread listen_;
    std::mutex mutex_;
    std::vector<double> onsets_;
};

enum class Seconds { All, Unshifted, Shifted };

// Audio and video latency per flash that has its beep (those of odd seconds played
// `beep_shift_ms` after the flash), of the seconds `which` names.
std::vector<AvPair> av_pairs(const json& measured, const std::vector<double>& beeps, double beep_shift_ms,
                             Seconds which) {
    std::vector<AvPair> out;
    for (const auto& f : measured.value("flashes", json::array())) {
        const double drawn = f[0].get<double>(), shown = f[1].get<double>();
        const double second = std::floor(drawn / 1000.0) * 1000.0;  // the instant the beep began
        const bool shifted = ot::TimecodeScene::shifted_second(second);
        if ((which == Seconds::Unshifted && shifted) || (which == Seconds::Shifted && !shifted)) continue;
        const double shift = shifted ? beep_shift_ms : 0.0;
        for (double b : beeps) {
            if (b > second + shift && b < second + shift + 1000.0) {
                out.push_back({b - second, shown - drawn});
                break;
            }
        }
    }
    return out;
}

// Takes the link away for `cut_seconds` and gives the time from its return until the browser
// decodes pictures again.
std::optional<double> cut_and_wait(ot::ImpairmentRelay& relay, ot::BrowserReceiver& browser, int cut_seconds) {
    const auto link_back = std::chrono::steady_clock::now() + std::chrono::seconds(cut_seconds);
    relay.cut_for(std::chrono::seconds(cut_seconds));
    std::this_thread::sleep_until(link_back - 100ms);
    auto frozen = browser.stats();
    if (!frozen.ok()) return std::nullopt;
    const double frozen_at = num(frozen.value().value("video", json::object()), "framesDecoded");
    for (auto until = link_back + 15s; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
        auto s = browser.stats();
        if (s.ok() && num(s.value().value("video", json::object()), "framesDecoded") > frozen_at + 5) {
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - link_back).count();
        }
    }
    return std::nullopt;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--seconds")
            o.seconds = std::atoi(next().c_str());
        else if (a == "--warmup")
            o.warmup = std::atoi(next().c_str());
        else if (a == "--quality")
            o.quality = next();
        else if (a == "--program")
            o.program = next();
        else if (a == "--trace")
            o.trace = true;
        else if (a == "--loss") {
            o.impairment.loss = std::atof(next().c_str()) / 100.0;
            o.relay = true;
        } else if (a == "--delay") {
            o.impairment.delay_ms = std::atoi(next().c_str());
            o.relay = true;
        } else if (a == "--jitter") {
            o.impairment.jitter_ms = std::atoi(next().c_str());
            o.relay = true;
        } else if (a == "--rate-kbps") {
            o.impairment.rate_kbps = static_cast<uint32_t>(std::atoi(next().c_str()));
            o.relay = true;
        } else if (a == "--relay")
            o.relay = true;
        else if (a == "--cut") {
            o.cut_seconds = std::atoi(next().c_str());
            o.relay = true;
        } else if (a == "--beep-shift")
            o.beep_shift_ms = std::atof(next().c_str());
        else if (a == "--scene") {
            const std::string scene = next();
            if (scene != "heavy" && scene != "timecode") {
                std::fprintf(stderr, "--scene takes heavy or timecode\n");
                std::exit(2);
            }
            o.heavy = scene == "heavy";
        } else if (a == "--steps") {
            const std::string list = next();
            for (size_t at = 0; at < list.size();) {
                const size_t comma = std::min(list.find(',', at), list.size());
                o.steps_kbps.push_back(static_cast<uint32_t>(std::atoi(list.substr(at, comma - at).c_str())));
                at = comma + 1;
            }
            o.relay = true;
        } else if (a == "--step-seconds") {
            o.step_seconds = std::max(1, std::atoi(next().c_str()));
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            std::exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    if (!opt.steps_kbps.empty()) {
        opt.impairment.rate_kbps = opt.steps_kbps.front();
        opt.seconds = std::max(opt.seconds, static_cast<int>(opt.steps_kbps.size()) * opt.step_seconds);
    }
    const std::string program =
        opt.program.empty() ? ot::binary_dir(ORVEL_DEFAULT_BINARY_DIR) + "/orvelstream" : opt.program;
    const std::string load_before = ot::load_average();

    auto display = ot::VirtualDisplay::start(1920, 1080);
    auto sound = ot::SoundServer::start();
    if (!display.ok() || !sound.ok()) {
        std::fprintf(stderr, "cannot start the virtual desktop\n");
        return 1;
    }
    display.value()->export_env();
    sound.value()->export_env();
    auto bars = ot::SceneDrawer::open(display.value()->name());
    if (!bars.ok()) return 1;
    bars.value()->show_colour_bars();
    bars.value()->start_animation(60);
    auto scene = ot::TimecodeScene::start(display.value()->name(), sound.value()->server(), 60, opt.beep_shift_ms);
    if (!scene.ok()) {
        std::fprintf(stderr, "cannot start the time-code scene: %s\n", scene.error().full_text().c_str());
        return 1;
    }
    std::unique_ptr<ot::NoisePatch> noise;
    if (opt.heavy) {
        auto n = ot::NoisePatch::start(display.value()->name(), 1200, 640, 640, 360);
        if (!n.ok()) {
            std::fprintf(stderr, "cannot start the noise: %s\n", n.error().full_text().c_str());
            return 1;
        }
        noise = std::move(n).value();
    }

    // The browser's sound goes to a server of its own, recorded here (and not back into the stream).
    auto speaker_server = ot::SoundServer::start();
    if (!speaker_server.ok()) return 1;
    setenv("PULSE_SERVER", speaker_server.value()->server().c_str(), 1);
    auto browser = ot::BrowserReceiver::start({.screen_width = 1920, .play_sound = true});
    sound.value()->export_env();
    if (!browser.ok()) {
        std::fprintf(stderr, "%s\n", browser.error().full_text().c_str());
        return 1;
    }
    auto speaker = Speaker::start(speaker_server.value()->server());
    if (!speaker) {
        std::fprintf(stderr, "cannot record the browser's sound\n");
        return 1;
    }
    std::string whip_url = browser.value()->whip_url();
    std::unique_ptr<ot::ImpairmentRelay> relay;
    if (opt.relay) {
        auto r = ot::ImpairmentRelay::start(whip_url);
        if (!r.ok()) {
            std::fprintf(stderr, "cannot start the relay: %s\n", r.error().full_text().c_str());
            return 1;
        }
        relay = std::move(r).value();
        relay->set(opt.impairment);
        whip_url = relay->whip_url();
    }

    // One log per run: several runs (other checkouts) may share the machine.
    const std::string log_path = "/tmp/orvel-browser-benchmark-" + std::to_string(getpid()) + ".log";
    std::vector<std::string> args = {
        program,     "publish",   "--whip-url", whip_url,
        "--quality", opt.quality, "--duration", std::to_string(opt.seconds + opt.warmup + 40)};
    auto sender = ot::spawn_logged(args, log_path);
    if (!sender.ok()) {
        std::fprintf(stderr, "%s\n", sender.error().full_text().c_str());
        return 1;
    }
    const pid_t pid = sender.value().pid();
    auto stop_sender = [&] {
        sender.value().signal(SIGINT);
        sender.value().wait();
    };

    // Measuring starts with the first decoded picture (plus the warm-up, if any).
    json s0;
    for (auto until = std::chrono::steady_clock::now() + 30s;;) {
        auto s = browser.value()->stats();
        if (s.ok() && num(s.value().value("video", json::object()), "framesDecoded") > 0) break;
        if (std::chrono::steady_clock::now() > until) {
            std::fprintf(stderr, "the browser decoded nothing within 30 s; see %s\n", log_path.c_str());
            if (relay) {
                const auto c = relay->counters();
                std::fprintf(stderr, "relay: up %lu in, %lu sent; down %lu in, %lu sent\n", c.up_packets, c.up_sent,
                             c.down_packets, c.down_sent);
            }
            stop_sender();
            return 1;
        }
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(std::chrono::seconds(opt.warmup));
    auto first = browser.value()->take();
    if (!first.ok()) return 1;
    s0 = first.value();
    const double cpu0 = ot::cpu_seconds(pid);
    const uint64_t up_bytes0 = relay ? relay->counters().up_bytes : 0;
    const auto t0 = std::chrono::steady_clock::now();

    std::vector<json> seconds;       // per-second snapshots for --trace and --steps
    std::vector<uint64_t> up_bytes;  // what the sender sent into the relay, at each snapshot
    seconds.push_back(s0);
    up_bytes.push_back(up_bytes0);
    const bool per_second = opt.trace || !opt.steps_kbps.empty();
    std::optional<double> picture_back_ms;  // after the cut's end; unset when it never came back
    for (int i = 1; i <= opt.seconds; ++i) {
        std::this_thread::sleep_until(t0 + std::chrono::seconds(i));
        if (opt.cut_seconds > 0 && i == opt.seconds / 2)
            picture_back_ms = cut_and_wait(*relay, *browser.value(), opt.cut_seconds);
        if (!opt.steps_kbps.empty() && i % opt.step_seconds == 0) {
            const size_t step = static_cast<size_t>(i / opt.step_seconds);
            if (step < opt.steps_kbps.size()) {
                ot::Impairment next = opt.impairment;
                next.rate_kbps = opt.steps_kbps[step];
                relay->set(next);
            }
        }
        if (per_second) {
            auto s = browser.value()->stats();
            seconds.push_back(s.ok() ? s.value() : seconds.back());
            up_bytes.push_back(relay ? relay->counters().up_bytes : 0);
        }
    }
    auto last = browser.value()->take();
    const double cpu1 = ot::cpu_seconds(pid);
    const uint64_t up_bytes1 = relay ? relay->counters().up_bytes : 0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long peak_kb = ot::status_kb(pid, "VmHWM");
    stop_sender();
    if (!last.ok()) return 1;
    const json& s1 = last.value();
    const json& measured = s1["measured"];

    std::vector<double> latencies;
    for (const auto& f : measured["frames"]) latencies.push_back(f[1].get<double>() - f[0].get<double>());
    std::vector<double> heard;
    for (double b : speaker->onsets()) {
        if (b >= num(s0, "now") && b <= num(s1, "now")) heard.push_back(b);
    }
    // With a shift put in, the stream's own figures come from the even seconds alone.
    const auto pairs =
        av_pairs(measured, heard, opt.beep_shift_ms, opt.beep_shift_ms != 0 ? Seconds::Unshifted : Seconds::All);
    std::vector<double> offsets, audio_latency, flash_latency;
    for (const auto& p : pairs) {
        offsets.push_back(p.audio_latency - p.video_latency);
        audio_latency.push_back(p.audio_latency);
        flash_latency.push_back(p.video_latency);
    }
    const double received = delta(s0, s1, "video", "framesReceived");
    const double dropped = delta(s0, s1, "video", "framesDropped");

    std::printf("orvelstream publish %s -> Chromium (WHIP answerer), virtual 1920x1080 desktop, %.1f s%s\n",
                opt.quality.c_str(), wall, opt.warmup ? " after a warm-up" : " from the first decoded picture");
    if (relay) {
        std::printf(
            "  through the impairment relay: loss %.1f %%, delay %u +- %u ms, rate %s\n", opt.impairment.loss * 100,
            opt.impairment.delay_ms, opt.impairment.jitter_ms,
            opt.impairment.rate_kbps ? (std::to_string(opt.impairment.rate_kbps) + " kbit/s").c_str() : "unlimited");
    }
    std::printf("  load average before / after:       %s / %s\n", load_before.c_str(), ot::load_average().c_str());
    std::printf("  glass-to-glass latency p50 / p95:   %.0f / %.0f ms  (target <= 150 / 250; %zu frames read)\n",
                percentile(latencies, 0.5), percentile(latencies, 0.95), latencies.size());
    std::printf("  jitter buffer video / audio:        %.0f / %.0f ms  (mean; target video <= 60)\n",
                jitter_buffer_ms(s0, s1, "video"), jitter_buffer_ms(s0, s1, "audio"));
    std::printf("  jitter buffer target / minimum:     video %.0f / %.0f, audio %.0f / %.0f ms  (mean)\n",
                jitter_buffer_ms(s0, s1, "video", "jitterBufferTargetDelay"),
                jitter_buffer_ms(s0, s1, "video", "jitterBufferMinimumDelay"),
                jitter_buffer_ms(s0, s1, "audio", "jitterBufferTargetDelay"),
                jitter_buffer_ms(s0, s1, "audio", "jitterBufferMinimumDelay"));
    std::printf("  frames dropped:                     %.0f of %.0f received (%.2f %%; target <= 0.5 %%)\n", dropped,
                received, received > 0 ? dropped / received * 100 : 0.0);
    std::printf("  freezes:                            %.0f, %.0f ms in total  (target none)\n",
                delta(s0, s1, "video", "freezeCount"), delta(s0, s1, "video", "totalFreezesDuration") * 1000);
    std::printf("  frames decoded per second:          %.1f\n", delta(s0, s1, "video", "framesDecoded") / wall);
    std::printf("  audio - video offset p50 [min, max]: %.0f [%.0f, %.0f] ms over %zu flashes  (target within +-40)\n",
                percentile(offsets, 0.5), offsets.empty() ? NAN : *std::min_element(offsets.begin(), offsets.end()),
                offsets.empty() ? NAN : *std::max_element(offsets.begin(), offsets.end()), offsets.size());
    if (opt.beep_shift_ms != 0) {
        std::vector<double> shifted;
        for (const auto& p : av_pairs(measured, heard, opt.beep_shift_ms, Seconds::Shifted))
            shifted.push_back(p.audio_latency - p.video_latency);
        std::printf(
            "  offset read back:                   %+.0f ms (odd seconds %.0f ms over %zu flashes, even ones above; "
            "%+.0f put in)\n",
            percentile(shifted, 0.5) - percentile(offsets, 0.5), percentile(shifted, 0.5), shifted.size(),
            opt.beep_shift_ms);
    }
    std::printf("  beep / flash latency p50:           %.0f / %.0f ms  (scene to the browser's speaker / screen)\n",
                percentile(audio_latency, 0.5), percentile(flash_latency, 0.5));
    std::printf("  keyframes decoded per second:       %.2f  (PLI %.0f, FIR %.0f sent by the browser)\n",
                delta(s0, s1, "video", "keyFramesDecoded") / wall, delta(s0, s1, "video", "pliCount"),
                delta(s0, s1, "video", "firCount"));
    std::printf("  packets lost video / audio, NACKs:  %.0f / %.0f, %.0f\n", delta(s0, s1, "video", "packetsLost"),
                delta(s0, s1, "audio", "packetsLost"), delta(s0, s1, "video", "nackCount"));
    if (opt.cut_seconds > 0) {
        if (picture_back_ms) {
            std::printf("  picture back after a %d s cut:      %.0f ms after the link  (target <= 2000)\n",
                        opt.cut_seconds, *picture_back_ms);
        } else {
            std::printf("  picture back after a %d s cut:      never, within 15 s\n", opt.cut_seconds);
        }
    }
    std::printf("  video bitrate received:             %.0f kbit/s\n",
                delta(s0, s1, "video", "bytesReceived") * 8 / wall / 1000);
    if (relay) {
        std::printf("  sent into the link (all, RTCP too): %.0f kbit/s%s\n",
                    static_cast<double>(up_bytes1 - up_bytes0) * 8 / wall / 1000,
                    opt.impairment.rate_kbps ? "" : "  (no cap)");
    }
    std::printf("  sender CPU:                         %.2f cores\n", (cpu1 - cpu0) / wall);
    std::printf("  sender peak memory (VmHWM):         %.1f MB  (target <= 100)\n",
                static_cast<double>(peak_kb) / 1024.0);
    std::printf("  pictures presented / unreadable:    %.0f / %.0f\n", num(measured, "presented"),
                num(measured, "unreadable"));
    std::printf("  the browser's answer took:          %.0f ms\n", num(s1, "answerMs"));

    if (opt.trace && seconds.size() > 1) {
        std::printf(
            "  per second: t  fps  jb-video jb-audio (ms, mean of that second)  latency p50 (ms)  video kbit/s\n");
        std::map<int, std::vector<double>> by_second;
        const double start_wall = num(s0, "now");
        for (const auto& f : measured["frames"]) {
            by_second[static_cast<int>((f[1].get<double>() - start_wall) / 1000.0)].push_back(f[1].get<double>() -
                                                                                              f[0].get<double>());
        }
        for (size_t i = 1; i < seconds.size(); ++i) {
            const json& a = seconds[i - 1];
            const json& b = seconds[i];
            std::printf("    %2zu  %4.0f  %6.0f %6.0f  %6.0f  %6.0f\n", i, delta(a, b, "video", "framesDecoded"),
                        jitter_buffer_ms(a, b, "video"), jitter_buffer_ms(a, b, "audio"),
                        percentile(by_second[static_cast<int>(i - 1)], 0.5),
                        delta(a, b, "video", "bytesReceived") * 8 / 1000);
        }
    }
    if (!opt.steps_kbps.empty() && seconds.size() > 1) {
        // Per step: the seconds after the first 5 (the sender's time to react), and how soon after
        // a step up the video came back to what it got in the first step.
        std::printf("  per step (from 5 s into each): cap kbit/s  fps  video kbit/s  sent kbit/s  freezes (ms)\n");
        const int n = static_cast<int>(seconds.size()) - 1;
        auto video_kbps = [&](int i) {
            return delta(seconds[static_cast<size_t>(i - 1)], seconds[static_cast<size_t>(i)], "video",
                         "bytesReceived") *
                   8 / 1000;
        };
        double reference = 0;
        for (size_t k = 0; k < opt.steps_kbps.size(); ++k) {
            const int from = static_cast<int>(k) * opt.step_seconds + 5;
            const int to = std::min(n, static_cast<int>(k + 1) * opt.step_seconds);
            if (from >= to) break;
            const json& a = seconds[static_cast<size_t>(from)];
            const json& b = seconds[static_cast<size_t>(to)];
            const double span = to - from;
            std::printf("    %6u  %5.1f  %8.0f  %8.0f  %3.0f (%.0f)\n", opt.steps_kbps[k],
                        delta(a, b, "video", "framesDecoded") / span,
                        delta(a, b, "video", "bytesReceived") * 8 / span / 1000,
                        static_cast<double>(up_bytes[static_cast<size_t>(to)] - up_bytes[static_cast<size_t>(from)]) *
                            8 / span / 1000,
                        delta(a, b, "video", "freezeCount"), delta(a, b, "video", "totalFreezesDuration") * 1000);
            if (k == 0) {
                for (int i = from + 1; i <= to; ++i) reference += video_kbps(i) / span;
            } else if (opt.steps_kbps[k] > opt.steps_kbps[k - 1] && reference > 0) {
                int back = -1;
                for (int i = static_cast<int>(k) * opt.step_seconds + 1; i <= to && back < 0; ++i) {
                    if (video_kbps(i) >= 0.9 * reference) back = i - static_cast<int>(k) * opt.step_seconds;
                }
                if (back > 0) {
                    std::printf("      video back to 90 %% of the first step's %.0f kbit/s after %d s\n", reference,
                                back);
                } else {
                    std::printf("      video not back to 90 %% of the first step's %.0f kbit/s\n", reference);
                }
            }
        }
    }
    std::printf("  (the sender's log: %s)\n", log_path.c_str());
    return 0;
}
