// Start/stop endurance: the stream commands start and stop a p540 stream many times in this one
// process, each time to a fresh werift receiver, on a virtual desktop (moving scene, 440 Hz tone).
// Prints the curve of what the process holds after each cycle (threads, descriptors, memory) and
// what the starts and stops took, then the first cycle's level against the last ten cycles'.
//
//   build/tests/webrtc_pub/publisher/stream_cycles_benchmark [--cycles 200] [--quality p540] [--malloc-defaults]
//
// --malloc-defaults leaves malloc as glibc sets it up instead of as the program's start-up does
// (return_large_buffers_to_the_system), to compare the two.
//
// Targets: threads, descriptors and memory back at the first cycle's level; every start within
// the start limit (both first-media waits plus the WHIP request's limit).
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/memory_policy.h"
#include "support/desktop.h"
#include "support/process_stats.h"
#include "webrtc_pub/publisher/stream_cycles.h"
#include "webrtc_pub/publisher_session.h"

namespace ot = orvel::testing;
using Clock = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Warnings of the network libraries, counted and reported once instead of burying the curve:
// this machine reaches no STUN server, so every connection warns that the configured one does not
// resolve, and the UPnP discovery each connection starts now and then finds its port taken.
struct LibraryWarnings {
    std::mutex mutex;
    std::map<std::string, std::pair<int, std::string>> by_domain;  // count, first message
};
LibraryWarnings library_warnings;
void count_library_warning(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
    std::lock_guard lock(library_warnings.mutex);
    auto& [count, first] = library_warnings.by_domain[domain ? domain : ""];
    if (count++ == 0) first = message;
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

void print_row(const ot::CycleRecord& r, double block_start_max, double block_stop_max) {
    std::printf("%5d %7d %4d %8.1f %8.1f %8.1f %9.0f %8.0f %11.0f %10.0f\n", r.cycle, r.after.threads, r.after.fds,
                mb(r.after.rss_kb), mb(r.after.heap_kb), mb(r.after.hwm_kb), r.start_ms, r.stop_ms, block_start_max,
                block_stop_max);
    std::fflush(stdout);
}

// One figure of the level after each cycle, compared between the first cycle and the last ten,
// with its trend (least-squares slope per cycle from the 11th cycle on, past the warm-up).
struct Compared {
    double first = 0, tail_mean = 0, tail_max = 0, slope = 0;
};
Compared compare(const std::vector<ot::CycleRecord>& records, double (*figure)(const ot::ProcessLevel&)) {
    Compared c;
    c.first = figure(records.front().after);
    const size_t tail_from = records.size() > 10 ? records.size() - 10 : 0;
    c.tail_max = figure(records[tail_from].after);
    for (size_t i = tail_from; i < records.size(); ++i) {
        c.tail_mean += figure(records[i].after) / static_cast<double>(records.size() - tail_from);
        c.tail_max = std::max(c.tail_max, figure(records[i].after));
    }
    if (records.size() > 20) {
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (size_t i = 10; i < records.size(); ++i) {
            const double x = static_cast<double>(records[i].cycle), y = figure(records[i].after);
            n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
        }
        c.slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    }
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    int cycles = 200;
    std::string quality_name = "p540";
    bool malloc_defaults = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--malloc-defaults") == 0) malloc_defaults = true;
        if (i + 1 >= argc) continue;
        if (std::strcmp(argv[i], "--cycles") == 0)
            cycles = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--quality") == 0)
            quality_name = argv[++i];
    }
    auto quality = orvel::parse_quality(quality_name);
    if (!quality.ok()) {
        std::fprintf(stderr, "--quality: p360, p540, p720 or p1080\n");
        return 2;
    }
    if (!malloc_defaults) orvel::return_large_buffers_to_the_system();  // as the program does at start-up
    // Warnings and errors still show; the per-stream info lines of 200 streams would bury the curve.
    const char* filter = std::getenv("ORVELSTREAM_LOG");
    orvel::log::init_with(filter ? filter : "warn", "never");

    auto desktop = ot::StreamingDesktop::start(1280, 720);
    if (!desktop.ok()) {
        std::fprintf(stderr, "virtual desktop: %s\n", desktop.error().full_text().c_str());
        return 1;
    }

    // GLib keeps idle pool threads for reuse (GStreamer's streaming threads among them); without
    // that cache a thread still there after a stop is one that something forgot to end.
    g_thread_pool_set_max_unused_threads(0);
    for (const char* domain : {"libnice", "gupnp-context", "gupnp-context-manager"}) {
        g_log_set_handler(domain, G_LOG_LEVEL_WARNING, count_library_warning, nullptr);
    }

    const auto backend = orvel::webrtc_pub::PublisherBackend::real();
    const double start_limit_ms =
        static_cast<double>((backend.first_media_limit + backend.post_options.time_limit).count());
    orvel::webrtc_pub::WebrtcPublisher publisher(backend);
    orvel::commands::StreamState state;

    const std::string load_before = ot::load_average();
    const ot::ProcessLevel before = ot::process_level();
    std::printf("stream start/stop cycles: %d x %s, 1280x720 desktop, werift receiver (a new one per cycle)%s\n",
                cycles, quality_name.c_str(), malloc_defaults ? ", glibc's malloc defaults" : "");
    std::printf("load average before: %s\n", load_before.c_str());
    std::printf("before the first start: threads %d, fds %d, RSS %.1f MB, heap in use %.1f MB\n", before.threads,
                before.fds, mb(before.rss_kb), mb(before.heap_kb));
    std::printf(
        "levels read after each stop, once the receiver is gone; threads without GStreamer's system clock "
        "thread; heap: what malloc has handed out and not had back\n\n");
    std::printf("%5s %7s %4s %8s %8s %8s %9s %8s %11s %10s\n", "cycle", "threads", "fds", "RSS MB", "heap MB", "HWM MB",
                "start ms", "stop ms", "max start*", "max stop*");

    double block_start_max = 0, block_stop_max = 0;
    int failures = 0;
    const auto t0 = Clock::now();
    ot::CycleOptions options;
    options.cycles = cycles;
    options.quality = quality.value();
    options.on_cycle = [&](const ot::CycleRecord& r) {
        block_start_max = std::max(block_start_max, r.start_ms);
        block_stop_max = std::max(block_stop_max, r.stop_ms);
        if (!r.error.empty()) {
            ++failures;
            std::printf("cycle %d failed: %s\n", r.cycle, r.error.c_str());
        }
        if (r.cycle == 1 || r.cycle % 10 == 0 || r.cycle == cycles) {
            print_row(r, block_start_max, block_stop_max);
            block_start_max = block_stop_max = 0;
        }
    };
    const auto records = ot::run_stream_cycles(publisher, state, options);
    const double total_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("* over the cycles since the previous line\n\n");

    std::vector<double> starts, stops;
    for (const auto& r : records) {
        if (r.started) starts.push_back(r.start_ms);
        if (r.started) stops.push_back(r.stop_ms);
    }
    const double start_max = starts.empty() ? 0 : *std::max_element(starts.begin(), starts.end());
    const Compared threads = compare(records, [](const ot::ProcessLevel& l) { return double(l.threads); });
    const Compared fds = compare(records, [](const ot::ProcessLevel& l) { return double(l.fds); });
    const Compared rss = compare(records, [](const ot::ProcessLevel& l) { return mb(l.rss_kb); });
    const Compared heap = compare(records, [](const ot::ProcessLevel& l) { return mb(l.heap_kb); });

    std::printf("summary over %zu cycles (%.0f s, %.1f s a cycle):\n", records.size(), total_s,
                total_s / static_cast<double>(records.size()));
    std::printf("  threads:     first cycle %.0f, last 10 cycles max %.0f (%+.0f)\n", threads.first, threads.tail_max,
                threads.tail_max - threads.first);
    std::printf("  descriptors: first cycle %.0f, last 10 cycles max %.0f (%+.0f)\n", fds.first, fds.tail_max,
                fds.tail_max - fds.first);
    for (const auto& [name, c] : {std::pair{"RSS:        ", rss}, std::pair{"heap in use:", heap}}) {
        std::printf(
            "  %s first cycle %.1f MB, last 10 cycles mean %.1f MB, max %.1f MB (%+.1f MB); "
            "trend from cycle 11: %+.1f kB a cycle\n",
            name, c.first, c.tail_mean, c.tail_max, c.tail_max - c.first, c.slope * 1024);
    }
    std::string names = ot::thread_name_list();
    std::replace(names.begin(), names.end(), '\n', ' ');
    std::printf("  threads after the last cycle: %s\n", names.c_str());
    std::printf("  peak RSS (VmHWM): %.1f MB\n", mb(records.back().after.hwm_kb));
    std::printf("  start: median %.0f ms, p95 %.0f ms, max %.0f ms (limit %.0f ms: %s)\n", percentile(starts, 0.5),
                percentile(starts, 0.95), start_max, start_limit_ms, start_max <= start_limit_ms ? "within" : "OVER");
    std::printf("  stop:  median %.0f ms, p95 %.0f ms, max %.0f ms\n", percentile(stops, 0.5), percentile(stops, 0.95),
                stops.empty() ? 0 : *std::max_element(stops.begin(), stops.end()));
    std::printf("  failed cycles: %d\n", failures);
    {
        std::lock_guard lock(library_warnings.mutex);
        for (const auto& [domain, seen] : library_warnings.by_domain) {
            std::printf("  %s warnings: %d, the first: %s\n", domain.c_str(), seen.first, seen.second.c_str());
        }
    }
    std::printf("  load average before: %s, after: %s\n", load_before.c_str(), ot::load_average().c_str());
    return failures == 0 && start_max <= start_limit_ms ? 0 : 1;
}
