/*
 * Filters log records by target, prints them on standard error and hands them to observers. The
 * log templates ask enabled first and call write only for records that pass, so write itself does
 * no filtering. Everything shares one State: `mutex` guards the directives and the logger, which
 * init_with replaces together, and `observers_mutex` guards the observers. Capture is an observer
 * that stores records until it is destroyed.
 */
#include "core/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace orvel::log {
namespace {

struct Directive {
    std::string target;  // empty: applies to every target
    Level level;
};

struct State {
    std::shared_mutex mutex;
    // Before init runs, enabled already works with this info default.
    std::vector<Directive> directives{{"", Level::Info}};
    std::shared_ptr<spdlog::logger> logger;
    std::mutex observers_mutex;
    std::map<int, Observer> observers;
    int next_observer = 1;
};

State& state() {
    static State* s = new State();  // never destroyed: threads may log during exit
    return *s;
}

bool parse_level(std::string_view text, Level& out) {
    static const std::pair<std::string_view, Level> names[] = {
        {"trace", Level::Trace},  {"debug", Level::Debug}, {"info", Level::Info}, {"warn", Level::Warn},
        {"warning", Level::Warn}, {"error", Level::Error}, {"off", Level::Off},
    };
    std::string lower(text);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 0x7F would give.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [name, level] : names) {
        if (lower == name) {
            out = level;
            return true;
        }
    }
    return false;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Bad directives are reported once, on standard error, and left out.
std::vector<Directive> parse_filter(std::string_view filter) {
    std::vector<Directive> out;
    std::vector<std::string> bad;
    size_t pos = 0;
    // `<=` lets an empty filter or a trailing comma run one more round, which yields an empty item
    // and is skipped; pos then passes the end and the loop stops.
    while (pos <= filter.size()) {
        size_t comma = filter.find(',', pos);
        if (comma == std::string_view::npos) comma = filter.size();
        std::string_view item = trim(filter.substr(pos, comma - pos));
        pos = comma + 1;
        if (item.empty()) continue;
        Level level;
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (parse_level(item, level)) {
                out.push_back({"", level});
            } else if (item.find_first_of(" \t") == std::string_view::npos) {
                out.push_back({std::string(item), Level::Trace});  // a bare target enables everything
            } else {
                bad.emplace_back(item);
            }
            continue;
        }
        std::string_view tgt = trim(item.substr(0, eq));
        std::string_view lvl = trim(item.substr(eq + 1));
        if (tgt.empty() || !parse_level(lvl, level)) {
            bad.emplace_back(item);
            continue;
        }
        out.push_back({std::string(tgt), level});
    }
    for (const auto& b : bad) {
        std::fprintf(stderr, "warning: ignoring malformed log directive '%s' in ORVELSTREAM_LOG\n", b.c_str());
    }
    // Without a bare level in the filter, targets that match nothing else stay at info.
    if (std::none_of(out.begin(), out.end(), [](const Directive& d) { return d.target.empty(); })) {
        out.push_back({"", Level::Info});
    }
    // Longest target first, so the first match is the most specific.
    std::stable_sort(out.begin(), out.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return out;
}

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
        case Level::Off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

}  // namespace

// Parsing and building the logger happen before the lock is taken, so threads that log wait only
// for the swap. A style other than "always" or "never" leaves colour to the sink.
void init_with(std::string_view filter, std::string_view style) {
    auto directives = parse_filter(filter);
    spdlog::color_mode mode = spdlog::color_mode::automatic;
    if (style == "always")
        mode = spdlog::color_mode::always;
    else if (style == "never")
        mode = spdlog::color_mode::never;
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    auto logger = std::make_shared<spdlog::logger>("orvelstream", sink);
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
    // The logger must let everything through, or it would drop trace and debug records that a
    // directive has allowed.
    logger->set_level(spdlog::level::trace);  // filtering is ours, per target
    // Each record is flushed at once, so the last lines before a crash are not left in a buffer.
    logger->flush_on(spdlog::level::trace);
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.directives = std::move(directives);
    s.logger = std::move(logger);
}

void init() {
    const char* filter = std::getenv("ORVELSTREAM_LOG");
    const char* style = std::getenv("ORVELSTREAM_LOG_STYLE");
    init_with(filter ? filter : "", style ? style : "auto");
}

bool enabled(std::string_view target, Level level) {
    if (level == Level::Off) return false;
    auto& s = state();
    std::shared_lock lock(s.mutex);
    for (const auto& d : s.directives) {
        // Plain prefix match on characters, not on "::" parts: a directive for
        // "orvelstream_lib::web" also covers webrtc_pub. The empty target matches everything and
        // is sorted last.
        if (target.substr(0, d.target.size()) == d.target) return level >= d.level;
    }
    return level >= Level::Info;
}

void write(Level level, std::string_view target, std::string_view message) {
    auto& s = state();
    std::shared_ptr<spdlog::logger> logger;
    {
        std::shared_lock lock(s.mutex);
        // Copying the shared_ptr keeps this logger alive if init_with replaces it meanwhile, and
        // lets the printing run outside the lock.
        logger = s.logger;
    }
    // The first write without an earlier init sets the logger up from the environment.
    if (!logger) {
        init();
        std::shared_lock lock(s.mutex);
        logger = s.logger;
    }
    // The message goes in as an argument, so braces in it are not read as format fields.
    logger->log(to_spdlog(level), "{}: {}", target, message);
    std::lock_guard lock(s.observers_mutex);
    // Observers run on the logging thread, in the order they were added, with observers_mutex
    // held. An observer must not log a record that passes the filter, nor add or remove observers:
    // that would lock the same mutex again.
    for (auto& [id, obs] : s.observers) obs(level, target, message);
}

int add_observer(Observer observer) {
    auto& s = state();
    std::lock_guard lock(s.observers_mutex);
    int id = s.next_observer++;
    s.observers.emplace(id, std::move(observer));
    return id;
}

// Waits for a write that is calling observers, so once this returns the observer is no longer
// running. An unknown id does nothing.
void remove_observer(int id) {
    auto& s = state();
    std::lock_guard lock(s.observers_mutex);
    s.observers.erase(id);
}

struct Capture::Impl {
    mutable std::mutex mutex;
    std::vector<Record> records;
};

Capture::Capture() : impl_(std::make_unique<Impl>()) {
    // The observer holds a plain pointer to Impl, so it must be removed before impl_ is freed.
    Impl* impl = impl_.get();
    id_ = add_observer([impl](Level l, std::string_view t, std::string_view m) {
        std::lock_guard lock(impl->mutex);
        impl->records.push_back({l, std::string(t), std::string(m)});
    });
}

// The body runs before the members are destroyed, so no callback can reach a freed Impl.
Capture::~Capture() { remove_observer(id_); }

std::vector<Capture::Record> Capture::records() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

size_t Capture::count(std::string_view message) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<size_t>(std::count_if(impl_->records.begin(), impl_->records.end(),
                                             [&](const Record& r) { return r.message == message; }));
}

bool Capture::contains(std::string_view text) const {
    std::lock_guard lock(impl_->mutex);
    return std::any_of(impl_->records.begin(), impl_->records.end(),
                       [&](const Record& r) { return r.message.find(text) != std::string::npos; });
}

}  // namespace orvel::log
