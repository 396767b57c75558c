/*
 * Turns the command line into options, starts a stream through the command dispatcher and waits
 * until something ends it. Explicit options win over the two environment values. run_publish sets
 * up the signal pipe, the eventfd, the event sink and the publisher, in that order because each
 * signal or event needs its descriptor ready, then invokes start_stream. Its poll loop ends on a
 * stop signal, on a fatal event the sink reported, or when the duration runs out; each of these
 * goes on to stop_stream, and only the fatal event gives exit code 1 there.
 */
#include "cli/publish_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "commands/dispatcher.h"
#include "commands/permissions.h"
#include "commands/stream_commands.h"
#include "core/events.h"
#include "core/log.h"
#include "core/secret_environment.h"
#include "encoder/quality.h"
#include "webrtc_pub/health.h"
#include "webrtc_pub/publisher_session.h"

namespace orvel::cli {

namespace {

constexpr const char* kUsage =
    "usage: orvelstream publish [--whip-url URL | --whip-url-file PATH] [--quality p540|p1080|p1296|p2160]\n"
    "                           [--duration SEC] [--bearer-token-file PATH]\n"
    "The WHIP address carries the stream's publishing credential, and every local user can read a\n"
    "program's arguments: prefer --whip-url-file PATH (a file holding the address) or the\n"
    "environment variable ORVELSTREAM_WHIP_URL over --whip-url.\n"
    "An endpoint that wants a bearer token gets it from --bearer-token-file PATH (a file holding the\n"
    "token) or the environment variable ORVELSTREAM_WHIP_TOKEN; for the same reason there is no\n"
    "option that takes the token itself.\n"
    "ORVELSTREAM_ICE_SERVERS adds STUN/TURN servers: a JSON list in the browser's iceServers form.";

// A year: long enough for any stream, short enough for every clock computation.
constexpr double kMaxDurationSeconds = 365.0 * 24 * 3600;

// Prints every event as one JSON line on standard error and wakes the main loop on a fatal one.
class StderrEventSink final : public EventSink {
public:
    // The descriptor stays the caller's: the sink writes to it but does not close it.
    explicit StderrEventSink(int wake_fd) : wake_fd_(wake_fd) {}

    Status emit(std::string_view event, const nlohmann::json& payload) override {
        // Indent -1 keeps the object on one line, and line breaks inside strings are escaped, so
        // one event is one line. The replace handler turns invalid UTF-8 into U+FFFD where dump
        // would otherwise throw.
        const std::string line = nlohmann::json{{"event", std::string(event)}, {"payload", payload}}.dump(
                                     -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                                 "\n";
        bool written = false;
        int error = 0;
        {
            // Held over write and flush, so lines from different threads cannot mix.
            std::lock_guard lock(mutex_);
            // Cleared first, so that a zero afterwards means the write failed without a system
            // reason; emit then falls back to its own text.
            errno = 0;
            written = std::fwrite(line.data(), 1, line.size(), stderr) == line.size() && std::fflush(stderr) == 0;
            error = errno;
        }
        // A fatal event still ends the command, even when it could not be printed.
        if (event == webrtc_pub::kStreamErrorEvent) {
            // An eventfd takes exactly eight bytes. Nobody reads the counter back, so it stays
            // readable and a wake sent before the loop polls is not lost.
            const uint64_t one = 1;
            (void)!::write(wake_fd_, &one, sizeof one);
        }
        if (!written) return error != 0 ? Error::os(error) : Error("standard error is closed");
        return {};
    }

private:
    std::mutex mutex_;
    int wake_fd_;
};

// Set before the handlers are installed, so on_stop_signal finds a valid descriptor here.
int g_signal_pipe = -1;
std::atomic<int> g_signals_seen{0};  // lock-free, so usable from a signal handler

// The first Ctrl-C asks for a clean stop; a second one, while that stop (or a start) is still
// under way, ends the process at once.
void on_stop_signal(int) {
    // fetch_add gives the count before this signal: 0 for the first, 1 for the second, which
    // exits. SIGINT and SIGTERM share the count.
    if (g_signals_seen.fetch_add(1) > 0) ::_exit(130);
    // The handler may interrupt code that is about to read errno, and write can change it.
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_signal_pipe, &byte, 1);
    errno = saved;
}

// Sole owner of a descriptor, hence not copyable: two owners would close the same number twice. A
// negative value is allowed, so a failed call can be wrapped first and tested after.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Moves `i` onto the value, so the caller's loop steps past it. The next word is taken even when
// it looks like an option: in "--quality --duration 5" the quality is "--duration", which is then
// refused.
Result<std::string_view> value_of(std::span<const std::string_view> words, size_t& i) {
    const std::string_view option = words[i];
    if (i + 1 >= words.size()) return Error(std::string(option) + " needs a value");
    return words[++i];
}

// The first value in a file, without surrounding blanks and line breaks. `option` names the file's
// option in errors, `what` what it holds.
Result<std::string> read_value_file(std::string_view option, std::string_view path, std::string_view what) {
    const std::string name(path);
    const std::string opt(option);
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(opt + ": cannot read " + name, Error::last_os());
    Fd file(fd);
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(opt + ": cannot read " + name, Error::last_os());
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Checked after each chunk, so an endless source such as a device stops after at most
        // 65536 + 4096 bytes. Blanks count towards the limit.
        if (text.size() > 65536) return Error(opt + ": " + name + " is too large for " + std::string(what));
    }
    // Only the outer blanks go: " a b\n" becomes "a b".
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return Error(opt + ": " + name + " is empty");
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A token fit for an Authorization header: one run of visible ASCII characters.
bool usable_token(std::string_view token) {
    // Accepts 0x21 to 0x7e. Bytes above 0x7f fail whether char is signed (negative, so not above a
    // space) or unsigned (not below 0x7f).
    return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

Result<PublishOptions> parse_publish_args(std::span<const std::string_view> words,
                                          std::optional<std::string_view> whip_url_from_env,
                                          std::optional<std::string_view> token_from_env) {
    PublishOptions o;
    bool have_url = false;
    bool have_token = false;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string_view word = words[i];
        std::optional<std::string_view> inline_value;
        // Splits at the first '=' only, so "--whip-url=a=b" gives the value "a=b". Words without
        // leading dashes are left whole.
        if (const auto eq = word.find('='); word.starts_with("--") && eq != std::string_view::npos) {
            inline_value = word.substr(eq + 1);
            word = word.substr(0, eq);
        }
        // Call it once per option: without an inline value it advances `i`.
        auto value = [&]() -> Result<std::string_view> {
            if (inline_value) return *inline_value;
            return value_of(words, i);
        };
        if (word == "--whip-url" || word == "--whip-url-file") {
            auto v = value();
            if (!v.ok()) return v.error();
            if (have_url) return Error("give the WHIP address once: --whip-url or --whip-url-file");
            if (word == "--whip-url") {
                o.whip_url = std::string(v.value());
            } else {
                auto read = read_value_file("--whip-url-file", v.value(), "an address");
                if (!read.ok()) return read.error();
                o.whip_url = std::move(read).value();
            }
            have_url = true;
        } else if (word == "--bearer-token-file") {
            auto v = value();
            if (!v.ok()) return v.error();
            if (have_token) return Error("give --bearer-token-file once");
            auto read = read_value_file("--bearer-token-file", v.value(), "a token");
            if (!read.ok()) return read.error();
            // Inner blanks survive the trimming, so a file with two lines is refused here.
            if (!usable_token(read.value())) {
                return Error("--bearer-token-file: " + std::string(v.value()) +
                             " does not hold one token (visible characters, no spaces)");
            }
            o.bearer_token = std::move(read).value();
            have_token = true;
        } else if (word == "--bearer-token" || word == "--token") {
            // `word` was cut at '=', so "--token=abc" is reported as "--token" and the secret is
            // not echoed.
            return Error(std::string(word) +
                         ": the token is not taken as an argument, since every local user can read a program's "
                         "arguments; use --bearer-token-file PATH or ORVELSTREAM_WHIP_TOKEN");
        } else if (word == "--quality") {
            auto v = value();
            if (!v.ok()) return v.error();
            if (!parse_quality(v.value()).ok()) {
                return Error("--quality takes p540, p1080, p1296 or p2160, not '" + std::string(v.value()) + "'");
            }
            o.quality = std::string(v.value());
        } else if (word == "--duration") {
            auto v = value();
            if (!v.ok()) return v.error();
            double seconds = 0;
            const auto text = v.value();
            // from_chars stops at the first character that does not fit, so "10s" parses as 10 but
            // leaves `end` before the 's' and is refused. It also accepts "inf" and "nan"; the
            // isfinite test is needed because comparisons with NaN are false and would let it
            // through.
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
            if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds <= 0 ||
                seconds > kMaxDurationSeconds) {
                return Error("--duration takes a positive number of seconds up to 31536000 (a year), not '" +
                             std::string(text) + "'");
            }
            o.duration_s = seconds;
        } else {
            return Error("unknown option '" + std::string(words[i]) + "'");
        }
    }
    // A variable set to nothing counts as unset, and one that is set is ignored when an option
    // gave the address.
    if (!have_url && whip_url_from_env && !whip_url_from_env->empty()) {
        o.whip_url = std::string(*whip_url_from_env);
        have_url = true;
    }
    if (!have_url)
        return Error("the WHIP address is required: --whip-url-file PATH, ORVELSTREAM_WHIP_URL or --whip-url");
    // With a token file given, the variable is not even checked, so a malformed one does no harm.
    if (!have_token && token_from_env && !token_from_env->empty()) {
        if (!usable_token(*token_from_env)) {
            return Error("ORVELSTREAM_WHIP_TOKEN does not hold one token (visible characters, no spaces)");
        }
        o.bearer_token = std::string(*token_from_env);
    }
    return o;
}

int run_publish(std::span<const std::string_view> words) {
    // Looked for before parsing, so help wins over any mistake elsewhere on the line.
    for (auto w : words) {
        if (w == "--help" || w == "-h") {
            std::printf("%s\n", kUsage);
            return 0;
        }
    }
    // Taken out of the environment at start-up (core/secret_environment.h).
    const SecretEnvironment& secrets = secret_environment();
    auto view = [](const std::optional<SecretText>& s) { return s ? std::optional(s->view()) : std::nullopt; };
    auto parsed = parse_publish_args(words, view(secrets.whip_url), view(secrets.whip_token));
    if (!parsed.ok()) {
        std::fprintf(stderr, "orvelstream publish: %s\n%s\n", parsed.error().full_text().c_str(), kUsage);
        return 2;
    }
    const PublishOptions& options = parsed.value();

    // Ctrl-C and SIGTERM only write a byte into a pipe (async-signal-safe, whichever thread takes
    // the signal: threads started before this point, such as the log's, may have it unblocked);
    // the loop below reads it and stops the stream as the Stop button would.
    int pipe_fds[2];
    // Non-blocking, so the handler's write cannot hang on a full pipe.
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "orvelstream publish: %s\n", Error::last_os().full_text().c_str());
        return 1;
    }
    // The write end stays open for the rest of the process: a late signal must never write into
    // a descriptor number that something else reuses.
    Fd signal_read(pipe_fds[0]);
    g_signal_pipe = pipe_fds[1];
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Interrupted reads and writes on other threads resume by themselves. poll is not restarted
    // even so: it returns EINTR, and the next round finds the byte.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Declared before the sink, publisher and dispatcher, so it is closed after these locals are
    // destroyed.
    Fd wake_fd(::eventfd(0, EFD_CLOEXEC));
    if (wake_fd.get() < 0) {
        std::fprintf(stderr, "orvelstream publish: %s\n", Error::last_os().full_text().c_str());
        return 1;
    }

    auto sink = std::make_shared<StderrEventSink>(wake_fd.get());
    commands::keep_screen_choice_in(storage::KvStore());
    webrtc_pub::PublisherBackend backend = webrtc_pub::PublisherBackend::real();
    if (secrets.ice_servers) backend.ice_servers_json = secrets.ice_servers->str();
    webrtc_pub::WebrtcPublisher publisher(std::move(backend));
    commands::StreamState state;
    commands::Dispatcher dispatcher;
    // The endpoint is a WHIP server of the user's own, as the window's own-server destination is:
    // its address and token reach the publisher the same way, never through the command's JSON.
    commands::StreamDestinations destinations;
    // Capturing by reference works because `parsed`, which holds the options, is declared earlier
    // and outlives the dispatcher.
    destinations.own_server = [&options]() -> Result<commands::OwnWhipServer> {
        return commands::OwnWhipServer{options.whip_url, options.bearer_token};
    };
    commands::register_stream_commands(dispatcher, publisher, sink, state, std::move(destinations));

    const commands::Json args = {
        {"args",
         {{"access_token", ""}, {"whip_url", ""}, {"quality", options.quality}, {"destination", "whip_server"}}}};
    // A signal that arrives during this call leaves its byte in the pipe, so the loop's first poll
    // then returns at once.
    auto started = dispatcher.invoke("start_stream", args);
    if (!started.ok()) {
        std::fprintf(stderr, "%s\n", started.error().full_text().c_str());
        return 1;
    }

    using clock = std::chrono::steady_clock;
    // Counted from the end of a successful start, so connecting does not use up the duration.
    const auto until = options.duration_s
                           ? std::optional(clock::now() + std::chrono::duration_cast<clock::duration>(
                                                              std::chrono::duration<double>(*options.duration_s)))
                           : std::nullopt;
    bool failed = false;
    while (true) {
        int timeout_ms = -1;
        if (until) {
            // Rounded up so the stream is not cut short: with 0.4 ms left, rounding down would
            // give 0 and end it early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - clock::now()).count();
            if (left <= 0) break;
            // A year is 31,536,000,000 ms, more than an int holds, so long waits go in slices. Two
            // hours (7,200,000 ms) take eight; a slice that times out sets no revents and the loop
            // computes the rest anew.
            timeout_ms = static_cast<int>(std::min<long long>(left, 1'000'000));
        }
        pollfd fds[2] = {{signal_read.get(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
        const int n = ::poll(fds, 2, timeout_ms);
        if (n < 0) continue;  // EINTR: look again
        // Tested first: when a signal and a fatal event are both waiting, the exit code is 0.
        if (fds[0].revents != 0) {
            break;
        }
        if (fds[1].revents != 0) {
            failed = true;  // the stream is over; stop it as the page would
            break;
        }
    }
    (void)dispatcher.invoke("stop_stream", commands::Json::object());
    // The result of stop_stream does not affect the exit code.
    return failed ? 1 : 0;
}

}  // namespace orvel::cli
