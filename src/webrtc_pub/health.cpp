/*
 * Turns one second's counters into health warnings and log lines, and sends stream events to the
 * page. health_sample reduces a counter snapshot to the figures evaluate_health tests;
 * evaluate_health keeps its memory between calls in HealthState and returns raise and clear
 * actions without emitting them. The emit functions log the event and pass it to the sink; a
 * failed send is only logged, so callers never learn of it.
 */
#include "webrtc_pub/health.h"

#include <cmath>

#include <fmt/format.h>

#include "core/log.h"

namespace orvel::webrtc_pub {

namespace lt = orvel::log::target;

nlohmann::json StreamWarning::to_json() const {
    return nlohmann::json{{"id", id}, {"category", category}, {"message", message}};
}

StreamWarning upload_backpressure_warning() {
    return {"upload-backpressure", "upload",
            "Your network upload can't keep up with the stream. Try lowering quality."};
}

StreamWarning encoder_overloaded_warning(uint64_t fps, uint64_t target_fps) {
    return {"encoder-overloaded", "capture",
            fmt::format("Encoder is dropping frames ({}/{} fps). Your CPU or GPU may be busy \u2014 try "
                        "lowering quality.",
                        fps, target_fps)};
}

// The gap is rounded for display: 250.4 ms is over the stall limit yet reads as 250 ms.
StreamWarning capture_stall_warning(double gap_ms) {
    return {"capture-stall", "capture",
            fmt::format("Screen capture briefly stalled ({} ms gap). Possibly a display change or driver hiccup.",
                        std::llround(gap_ms))};
}

StreamWarning audio_stall_warning(double gap_ms) {
    return {"audio-stall", "capture", fmt::format("Audio capture briefly stalled ({} ms gap).", std::llround(gap_ms))};
}

// No rule in evaluate_health covers this warning, so its count of good seconds never clears it.
StreamWarning network_disconnected_warning() {
    return {std::string(kNetworkWarningId), "network", "Network connection dropped \u2014 trying to recover\u2026"};
}

namespace {

// Counted in calls to evaluate_health, so it means seconds only while that runs once a second.
constexpr uint32_t kGoodSecondsToClear = 3;
constexpr double kWriteAvgLimitMs = 50.0;
// With a target of 60 the limit is 36: 35 fps raises the warning, 36 does not.
constexpr double kMinFpsShare = 0.6;
constexpr double kStallLimitMs = 250.0;

// The order must match HealthRule and the conditions in evaluate_health, and each id must equal
// the one its warning function uses; otherwise a clear would name a different warning from the one
// raised.
const char* rule_id(size_t rule) {
    static constexpr const char* ids[] = {"upload-backpressure", "encoder-overloaded", "capture-stall", "audio-stall"};
    return ids[rule];
}

}  // namespace

// Each rule is a small latch: the first bad sample raises its warning, further bad ones add
// nothing, and three good samples in a row clear it. The caller must pass the same state every
// time, or warnings would repeat and never clear.
std::vector<WarningAction> evaluate_health(const HealthSample& s, HealthState& state) {
    // Slow writes count as backpressure only at the floor, since above it the rate can still drop;
    // below_floor is enough by itself. The comparisons are strict, so a gap of exactly 250 ms is
    // no stall.
    const bool conditions[4] = {
        (s.write_avg_ms > kWriteAvgLimitMs && s.at_floor) || s.below_floor,
        static_cast<double>(s.target_fps) * kMinFpsShare > static_cast<double>(s.fps),
        s.frame_gap_max_ms > kStallLimitMs,
        s.audio_gap_max_ms > kStallLimitMs,
    };
    std::vector<WarningAction> actions;
    for (size_t i = 0; i < 4; ++i) {
        auto& rule = state.rules[i];
        if (conditions[i]) {
            if (!rule.raised) {
                rule.raised = true;
                StreamWarning w;
                switch (static_cast<HealthRule>(i)) {
                    case HealthRule::UploadBackpressure: w = upload_backpressure_warning(); break;
                    case HealthRule::EncoderOverloaded: w = encoder_overloaded_warning(s.fps, s.target_fps); break;
                    case HealthRule::CaptureStall: w = capture_stall_warning(s.frame_gap_max_ms); break;
                    case HealthRule::AudioStall: w = audio_stall_warning(s.audio_gap_max_ms); break;
                }
                actions.push_back({WarningAction::Kind::Raise, std::move(w)});
            }
            // One bad sample restarts the count: after good, good, bad, three more good ones are
            // needed to clear.
            rule.good = 0;
        } else if (rule.raised) {
            if (++rule.good >= kGoodSecondsToClear) {
                rule.raised = false;
                rule.good = 0;
                // Only the id is filled in, as a clear needs no category or message.
                actions.push_back({WarningAction::Kind::Clear, StreamWarning{rule_id(i), {}, {}}});
            }
        }
    }
    return actions;
}

// Takes the unit count as the frame rate, so the snapshot must span one second. at_floor and
// below_floor do not come from the counters: the upload rule sees only what the caller sets there.
HealthSample health_sample(const CounterSnapshot& c) {
    HealthSample s;
    s.fps = c.video_units;
    s.target_fps = kTargetFps;
    // Microseconds per unit, then milliseconds: 3,600,000 us over 60 units is 60 ms, above the 50
    // ms limit. No units gives 0 instead of a division by zero, and the frame rate rule still sees
    // 0 fps.
    s.write_avg_ms = c.video_units == 0
                         ? 0.0
                         : static_cast<double>(c.video_write_us_sum) / static_cast<double>(c.video_units) / 1000.0;
    s.frame_gap_max_ms = static_cast<double>(c.video_gap_us_max) / 1000.0;
    s.audio_gap_max_ms = static_cast<double>(c.audio_gap_us_max) / 1000.0;
    return s;
}

std::string format_stats_line(const CounterSnapshot& c) {
    // kNoGapYet marks that no gap was measured; it is shown as 0 rather than as a huge time.
    const double gap_min_ms = c.video_gap_us_min == kNoGapYet ? 0.0 : static_cast<double>(c.video_gap_us_min) / 1000.0;
    const double video_write_avg =
        c.video_units == 0 ? 0.0
                           : static_cast<double>(c.video_write_us_sum) / static_cast<double>(c.video_units) / 1000.0;
    const double audio_write_avg = c.audio_packets == 0 ? 0.0
                                                        : static_cast<double>(c.audio_write_us_sum) /
                                                              static_cast<double>(c.audio_packets) / 1000.0;
    // Sizes are whole units of 1024 bytes, rounded down, so 1023 bytes prints as 0 kB.
    return fmt::format(
        "[OrvelStream] stats: video {} fps ({} key, {} kB/s, max-frame {} kB, dt {:.1f}-{:.1f} ms, write "
        "{:.1f}/{:.1f} ms avg/max) | audio {} pkts/s ({} kB/s, write {:.2f}/{:.1f} ms avg/max, recv-gap-max {:.0f} ms)",
        c.video_units, c.video_keyframes, c.video_bytes / 1024, c.video_unit_bytes_max / 1024, gap_min_ms,
        static_cast<double>(c.video_gap_us_max) / 1000.0, video_write_avg,
        static_cast<double>(c.video_write_us_max) / 1000.0, c.audio_packets, c.audio_bytes / 1024, audio_write_avg,
        static_cast<double>(c.audio_write_us_max) / 1000.0, static_cast<double>(c.audio_gap_us_max) / 1000.0);
}

std::string format_rate_line(const RateSecond& r) {
    // Zero, negative and very high estimates all read "no limit": 99999 is printed as a figure,
    // 100000 is not.
    const std::string estimate = r.estimate_kbps <= 0 || r.estimate_kbps >= 100000
                                     ? std::string("no limit")
                                     : fmt::format("{:.0f} kbit/s", r.estimate_kbps);
    return fmt::format(
        "[OrvelStream] rate: estimate {}, encoder {} kbit/s at {} fps, queue {:.0f} ms, audio {} kbit/s{}", estimate,
        r.encoder_kbps, r.fps, r.queue_ms, r.audio_kbps, r.at_floor ? " (at its floor)" : "");
}

void emit_stream_error(EventSink& app, std::atomic<bool>& done, std::string_view message) {
    // The exchange is atomic, so when several threads fail together only the first reports. The
    // flag is set before the send, so a failed send is not tried again.
    if (done.exchange(true)) return;
    log::error(lt::webrtc_pub, "[OrvelStream] stream error: {}", message);
    if (Status sent = app.emit(kStreamErrorEvent, nlohmann::json(std::string(message))); !sent.ok()) {
        log::warn(lt::webrtc_pub, "[OrvelStream] failed to emit stream://error: {}", sent.error().full_text());
    }
}

void emit_stream_warning(EventSink& app, const StreamWarning& warning) {
    log::warn(lt::webrtc_pub, "[OrvelStream] stream warning [{}] {}: {}", warning.category, warning.id,
              warning.message);
    if (Status sent = app.emit(kStreamWarningEvent, warning.to_json()); !sent.ok()) {
        log::warn(lt::webrtc_pub, "[OrvelStream] failed to emit stream://warning: {}", sent.error().full_text());
    }
}

void emit_warning_clear(EventSink& app, std::string_view id) {
    log::info(lt::webrtc_pub, "[OrvelStream] stream warning cleared: {}", id);
    // The payload is the bare id string, not an object as for a raised warning.
    if (Status sent = app.emit(kStreamWarningClearEvent, nlohmann::json(std::string(id))); !sent.ok()) {
        log::warn(lt::webrtc_pub, "[OrvelStream] failed to emit stream://warning-clear: {}", sent.error().full_text());
    }
}

}  // namespace orvel::webrtc_pub
