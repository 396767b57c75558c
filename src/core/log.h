// The program's one log facility: lines on standard error with level, target and message.
//
// Targets are module paths ("orvelstream_lib::webrtc_pub::whip"). ORVELSTREAM_LOG holds
// comma-separated directives, each a level or "target=level"; the longest matching target prefix
// wins and the default is info. ORVELSTREAM_LOG_STYLE chooses colour: auto, always or never.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

namespace target {
inline constexpr std::string_view lib = "orvelstream_lib";
inline constexpr std::string_view commands = "orvelstream_lib::commands";
inline constexpr std::string_view shell = "orvelstream_lib::shell";
inline constexpr std::string_view page = "orvelstream_lib::page";  // the page's console
inline constexpr std::string_view webrtc_pub = "orvelstream_lib::webrtc_pub";
inline constexpr std::string_view whip = "orvelstream_lib::webrtc_pub::whip";
inline constexpr std::string_view rtc = "orvelstream_lib::webrtc_pub::rtc";
inline constexpr std::string_view capture = "orvelstream_lib::capture::win";
inline constexpr std::string_view screen = "orvelstream_lib::capture::win::wgc";
inline constexpr std::string_view audio = "orvelstream_lib::capture::win::audio";
inline constexpr std::string_view encoder = "orvelstream_lib::capture::win::encoder";
inline constexpr std::string_view opus = "orvelstream_lib::encoder::opus";
}  // namespace target

// Reads both variables from the environment. Safe to call more than once; the last call wins.
void init();
// The same with explicit values, for tests and embedding. An empty filter means "info".
void init_with(std::string_view filter, std::string_view style);

bool enabled(std::string_view target, Level level);
void write(Level level, std::string_view target, std::string_view message);

// Observes every record that passes the filter (used by tests to check log lines). Returns an id
// for remove_observer.
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
int add_observer(Observer observer);
void remove_observer(int id);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(target, level)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::Trace, t, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::Debug, t, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::Info, t, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::Warn, t, f, std::forward<Args>(a)...);
}
template <class... Args>
void error(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::Error, t, f, std::forward<Args>(a)...);
}

// Records every line that passes the filter while it lives. For tests.
class Capture {
public:
    struct Record {
        Level level;
        std::string target;
        std::string message;
    };
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    // How many records carry exactly this message.
    size_t count(std::string_view message) const;
    // True when some record's message contains the text.
    bool contains(std::string_view text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int id_;
};

}  // namespace orvel::log
