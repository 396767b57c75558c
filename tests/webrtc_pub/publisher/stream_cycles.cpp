#include "webrtc_pub/publisher/stream_cycles.h"

#include <dirent.h>
#include <malloc.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/events.h"
#include "support/process_stats.h"
#include "webrtc_pub/rtc/whip_receiver_fixture.h"

namespace orvel::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Counts the stream's events by name and keeps the last error's text. Unlike a recording sink it
// does not grow with the number of cycles, so it adds nothing to the memory being watched.
class CountingSink final : public EventSink {
public:
    Status emit(std::string_view name, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        ++counts_[std::string(name)];
        if (name == "stream://error") last_error_ = payload.dump();
        return {};
    }
    size_t count(const std::string& name) const {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(name);
        return it == counts_.end() ? 0 : it->second;
    }
    std::string last_error() const {
        std::lock_guard lock(mutex_);
        return last_error_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, size_t> counts_;
    std::string last_error_;
};

}  // namespace

std::string thread_name_list() {
    std::string names;
    const std::string task = "/proc/self/task";
    if (DIR* d = opendir(task.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (FILE* f = std::fopen((task + "/" + e->d_name + "/comm").c_str(), "r")) {
                char buf[64] = {};
                if (std::fgets(buf, sizeof buf, f)) names += buf;
                std::fclose(f);
            }
        }
        closedir(d);
    }
    return names;
}

namespace {

uint64_t video_frames(const nlohmann::json& s) {
    static const auto pointer = nlohmann::json::json_pointer("/tracks/video/frames");
    return s.contains(pointer) && s[pointer].is_number() ? s[pointer].get<uint64_t>() : 0;
}

// Waits for the threads and descriptors that are on their way out. Before a reference exists
// (the first cycle) the counts must stay unchanged for a second: GStreamer's streaming threads
// come from shared GLib pool threads, which wait half a second for more work of their own pool
// before they end. Afterwards the counts only need to be back at the reference. Either way the
// wait ends at `limit`, and the level read then is recorded as it is.
ProcessLevel settled_level(const ProcessLevel* reference, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    ProcessLevel last = process_level();
    auto unchanged_since = Clock::now();
    while (Clock::now() < until) {
        if (reference && last.threads <= reference->threads && last.fds <= reference->fds) break;
        std::this_thread::sleep_for(30ms);
        const ProcessLevel now = process_level();
        if (now.threads != last.threads || now.fds != last.fds) unchanged_since = Clock::now();
        last = now;
        if (!reference && Clock::now() - unchanged_since >= 1s) break;
    }
    return process_level();
}

CycleRecord run_one(int number, commands::Publisher& publisher, commands::StreamState& state,
                    const std::shared_ptr<CountingSink>& sink, const CycleOptions& options) {
    CycleRecord r;
    r.cycle = number;
    auto note = [&r](std::string what) {
        if (r.error.empty()) r.error = std::move(what);
    };

    auto receiver = WhipReceiver::start();
    if (!receiver.ok()) {
        note("the receiver did not start: " + receiver.error().full_text());
        return r;
    }
    const size_t errors_before = sink->count("stream://error");

    commands::StartArgs args;
    args.access_token = "unused";
    args.whip_url = receiver.value()->whip_url();
    args.quality = options.quality;
    const auto start_called = Clock::now();
    auto started = commands::start_stream(publisher, sink, state, args);
    r.start_ms = ms_since(start_called);

    if (!started.ok()) {
        note("start_stream: " + started.error().full_text());
    } else {
        r.started = true;
        const auto media_wait = Clock::now();
        auto enough = [&](const nlohmann::json& s) { return video_frames(s) >= options.frames; };
        const auto seen = receiver.value()->wait_for(enough, options.media_limit);
        r.media_ms = ms_since(media_wait);
        r.media_arrived = enough(seen);
        if (!r.media_arrived) {
            note("the receiver counted " + std::to_string(video_frames(seen)) + " video frames, not " +
                 std::to_string(options.frames));
        }
        const auto stop_called = Clock::now();
        commands::stop_stream(state);
        r.stop_ms = ms_since(stop_called);
    }

    auto summary = receiver.value()->stop();
    if (!summary.ok()) {
        note("the receiver's summary: " + summary.error().full_text());
    } else {
        const auto& d = summary.value()["delete_received"];
        r.delete_received = d.is_boolean() && d.get<bool>();
        if (r.started && !r.delete_received) note("the receiver saw no DELETE");
    }
    r.stream_errors = sink->count("stream://error") - errors_before;
    if (r.stream_errors > 0) note("stream://error " + sink->last_error());
    return r;
}

}  // namespace

int session_thread_count() {
    const bool clock_thread = thread_name_list().find("GstSystemClock\n") != std::string::npos;
    return proc_entries(0, "task") - (clock_thread ? 1 : 0);
}

ProcessLevel process_level() {
    ProcessLevel l;
    l.threads = session_thread_count();
    l.fds = proc_entries(0, "fd");
    l.rss_kb = status_kb(0, "VmRSS");
    l.hwm_kb = status_kb(0, "VmHWM");
    const struct mallinfo2 m = mallinfo2();
    l.heap_kb = static_cast<long>((m.uordblks + m.hblkhd) / 1024);
    return l;
}

std::vector<CycleRecord> run_stream_cycles(commands::Publisher& publisher, commands::StreamState& state,
                                           const CycleOptions& options) {
    auto sink = std::make_shared<CountingSink>();
    std::vector<CycleRecord> records;
    records.reserve(static_cast<size_t>(options.cycles));
    std::optional<ProcessLevel> reference;
    for (int i = 1; i <= options.cycles; ++i) {
        CycleRecord r = run_one(i, publisher, state, sink, options);
        // The receiver (a child process with a pipe and a reader thread here) is gone by now.
        r.after = settled_level(reference ? &*reference : nullptr, options.settle_limit);
        if (!reference) reference = r.after;
        if (options.on_cycle) options.on_cycle(r);
        records.push_back(std::move(r));
    }
    return records;
}

}  // namespace orvel::testing
