// System audio through the PulseAudio client API (also served by PipeWire's pulse server): a
// record stream on the monitor of the default sink, 48 kHz stereo float32, in small fragments.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "capture/capture.h"
#include "capture/pulse/played_time_clock.h"
#include "core/log.h"

namespace orvel {

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
constexpr size_t kFrameBytes = kChannels * sizeof(float);
// 10 ms fragments: latency stays low and each wake-up carries a useful amount.
constexpr uint32_t kFragmentBytes = kRate / 100 * kFrameBytes;
// The longest wait before the stop flag is looked at again.
constexpr int kWaitUs = 200'000;
constexpr uint64_t kConnectTimeoutNs = 5'000'000'000ULL;

std::string pa_error_text(int error) { return pa_strerror(error); }

// Owns everything the pipeline creates; releases in reverse order whichever way the thread ends.
struct PulseSession {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    bool overflowed = false;

    ~PulseSession() {
        if (stream != nullptr) {
            pa_stream_set_overflow_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context != nullptr) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop != nullptr) pa_mainloop_free(loop);
    }

    // One turn of the main loop: waits at most `timeout_us` for something to happen. Returns the
    // number of events handled, negative when the loop failed.
    int iterate(int timeout_us) {
        if (pa_mainloop_prepare(loop, timeout_us) < 0) return -1;
        if (pa_mainloop_poll(loop) < 0) return -1;
        return pa_mainloop_dispatch(loop);
    }

    // Runs the loop until `done` says so; false on timeout, a stop request or a failed loop.
    template <class Done>
    bool run_until(Done done, const CaptureShared& shared) {
        const uint64_t deadline = now_ns() + kConnectTimeoutNs;
        while (!done()) {
            if (shared.stop_requested.load() || now_ns() > deadline) return false;
            if (iterate(kWaitUs) < 0) return false;
        }
        return true;
    }
};

struct ServerQuery {
    bool done = false;
    std::string default_sink;
    std::string monitor_source;
    bool sink_found = false;
};

Status connect(PulseSession& s, const CaptureShared& shared) {
    s.loop = pa_mainloop_new();
    if (s.loop == nullptr) return Error("pa_mainloop_new failed");
    s.context = pa_context_new(pa_mainloop_get_api(s.loop), "Orvel Stream");
    if (s.context == nullptr) return Error("pa_context_new failed");
    // Never start a sound server of our own: the one the desktop runs is the one that plays.
    if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return Error("cannot connect to the PulseAudio server", Error(pa_error_text(pa_context_errno(s.context))));
    }
    const bool ready = s.run_until(
        [&] {
            const pa_context_state_t st = pa_context_get_state(s.context);
            return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        },
        shared);
    if (!ready || pa_context_get_state(s.context) != PA_CONTEXT_READY) {
        const int err = pa_context_errno(s.context);
        return Error("cannot connect to the PulseAudio server",
                     Error(err != 0 ? pa_error_text(err) : std::string("no answer within 5 s")));
    }
    return {};
}

Result<std::string> default_sink_monitor(PulseSession& s, const CaptureShared& shared) {
    ServerQuery query;
    pa_operation* op = pa_context_get_server_info(
        s.context,
        [](pa_context*, const pa_server_info* info, void* user) {
            auto* q = static_cast<ServerQuery*>(user);
            if (info != nullptr && info->default_sink_name != nullptr) q->default_sink = info->default_sink_name;
            q->done = true;
        },
        &query);
    if (op == nullptr) return Error("reading the PulseAudio server information failed");
    pa_operation_unref(op);
    if (!s.run_until([&] { return query.done; }, shared)) {
        return Error("reading the PulseAudio server information failed");
    }
    if (query.default_sink.empty()) return Error("the PulseAudio server has no default sink (no sound output)");

    query.done = false;
    op = pa_context_get_sink_info_by_name(
        s.context, query.default_sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto* q = static_cast<ServerQuery*>(user);
            if (eol != 0) {
                q->done = true;
                return;
            }
            if (info != nullptr && info->monitor_source_name != nullptr) {
                q->sink_found = true;
                q->monitor_source = info->monitor_source_name;
            }
        },
        &query);
    if (op == nullptr) return Error("reading the default sink failed");
    pa_operation_unref(op);
    if (!s.run_until([&] { return query.done; }, shared) || !query.sink_found || query.monitor_source.empty()) {
        return Error("the default sink \"" + query.default_sink + "\" has no monitor source");
    }
    return query.monitor_source;
}

Status open_stream(PulseSession& s, const std::string& monitor, const CaptureShared& shared) {
    pa_sample_spec sample_format{};
    sample_format.format = PA_SAMPLE_FLOAT32LE;
    sample_format.rate = kRate;
    sample_format.channels = kChannels;
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    s.stream = pa_stream_new(s.context, "system audio", &sample_format, &map);
    if (s.stream == nullptr) {
        return Error("pa_stream_new failed", Error(pa_error_text(pa_context_errno(s.context))));
    }
    pa_stream_set_overflow_callback(
        s.stream, [](pa_stream*, void* user) { static_cast<PulseSession*>(user)->overflowed = true; }, &s);

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = kFragmentBytes;
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    // The server converts from the sink's own format; the stream stays on the device it opened
    // even when the user picks another default output meanwhile. The server's timing reports
    // (the output's latency above all) tell when each packet's sound was played.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(s.stream, monitor.c_str(), &attr, flags) < 0) {
        return Error("pa_stream_connect_record failed", Error(pa_error_text(pa_context_errno(s.context))));
    }
    const bool ready = s.run_until(
        [&] {
            const pa_stream_state_t st = pa_stream_get_state(s.stream);
            return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        },
        shared);
    if (!ready || pa_stream_get_state(s.stream) != PA_STREAM_READY) {
        return Error("pa_stream_connect_record failed", Error(pa_error_text(pa_context_errno(s.context))));
    }
    return {};
}

// The server's last timing report on the stream, if it was made after `since`. The reports of the
// stream's first moments still give the output's latency from before it took our recording's
// request for small fragments (0.7 s on an idle null sink, for a second).
std::optional<ServerTiming> server_timing(pa_stream* stream, const timeval& since) {
    const pa_timing_info* info = pa_stream_get_timing_info(stream);
    if (info == nullptr || pa_timeval_cmp(&info->timestamp, &since) < 0) return std::nullopt;
    return ServerTiming{static_cast<int64_t>(info->source_usec), static_cast<int64_t>(info->sink_usec),
                        static_cast<int64_t>(info->transport_usec)};
}

}  // namespace

Status run_audio_pipeline(std::shared_ptr<CaptureShared> shared, Sender<PcmPacket> audio_sender) {
    PulseSession s;
    // A stop that comes while the server is still being asked is no failure: the thread just ends.
    if (Status st = connect(s, *shared); !st.ok()) return shared->stop_requested.load() ? Status{} : st;
    auto monitor = default_sink_monitor(s, *shared);
    if (!monitor.ok()) return shared->stop_requested.load() ? Status{} : Status(monitor.error());
    if (Status st = open_stream(s, monitor.value(), *shared); !st.ok()) {
        return shared->stop_requested.load() ? Status{} : st;
    }
    log::info(log::target::audio, "[OrvelStream/win] audio loopback started, 48 kHz stereo Float32");

    PlayedTimeClock clock;
    std::optional<timeval> first_read;  // when the first packet was read (wall clock, as the reports)

    while (!shared->stop_requested.load()) {
        // Sleeps until the server delivers; the timeout only bounds how late a stop is seen.
        const int handled = s.iterate(kWaitUs);
        if (handled < 0) {
            // A broken loop must not turn into a busy one; the stop is still seen in time.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (handled == 0) continue;

        for (;;) {
            const size_t readable = pa_stream_readable_size(s.stream);
            if (readable == static_cast<size_t>(-1)) {
                log::warn(log::target::audio, "[OrvelStream/win] pa_stream_readable_size failed: {}",
                          pa_error_text(pa_context_errno(s.context)));
                break;
            }
            if (readable == 0) break;
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s.stream, &data, &bytes) < 0) {
                log::warn(log::target::audio, "[OrvelStream/win] pa_stream_peek failed: {}",
                          pa_error_text(pa_context_errno(s.context)));
                break;
            }
            if (bytes == 0) break;  // nothing buffered after all
            const size_t frames = bytes / kFrameBytes;
            if (frames == 0) {
                pa_stream_drop(s.stream);
                break;
            }
            // A hole in the stream (no data pointer) becomes silence of the same length.
            PcmPacket packet;
            packet.samples.assign(frames * kChannels, 0.0f);
            if (data != nullptr) std::memcpy(packet.samples.data(), data, frames * kFrameBytes);
            const bool discontinuity = s.overflowed || data == nullptr;
            if (s.overflowed) {
                s.overflowed = false;
                log::debug(log::target::audio, "[OrvelStream/win] audio loopback discontinuity");
            }
            if (!first_read) {
                first_read.emplace();
                pa_gettimeofday(&*first_read);
                // A fresh report soon, rather than at the next automatic one.
                if (pa_operation* op = pa_stream_update_timing_info(s.stream, nullptr, nullptr)) pa_operation_unref(op);
            }
            const std::optional<ServerTiming> timing = server_timing(s.stream, *first_read);
            const int64_t age = played_age_ns(readable / kFrameBytes, timing ? &*timing : nullptr);
            packet.timestamp_ns = clock.stamp(now_ns(), age, frames, discontinuity);
            pa_stream_drop(s.stream);
            // A receiver that has gone only means discarding: capture goes on until the stop.
            if (!audio_sender.send(std::move(packet))) break;
        }
    }

    pa_stream_disconnect(s.stream);
    log::info(log::target::audio, "[OrvelStream/win] audio loopback stopped");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return {};
}

}  // namespace orvel
