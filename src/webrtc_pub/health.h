// Stream health: the three events the page listens to, the warnings and their raise/clear rules,
// and the once-a-second statistics line.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "webrtc_pub/stream_counters.h"

namespace orvel::webrtc_pub {

inline constexpr std::string_view kStreamErrorEvent = "stream://error";
inline constexpr std::string_view kStreamWarningEvent = "stream://warning";
inline constexpr std::string_view kStreamWarningClearEvent = "stream://warning-clear";

inline constexpr std::string_view kNetworkFailedMessage =
    "Network connection failed and could not recover. Check your internet connection.";
inline constexpr std::string_view kNoFramesMessage =
    "Screen capture isn't producing frames. Try selecting a different display or restarting OrvelStream.";
inline constexpr std::string_view kVideoPipelineStopped = "video pipeline stopped unexpectedly";
inline constexpr std::string_view kVideoSendPipelineStopped = "video send pipeline stopped unexpectedly";
inline constexpr std::string_view kAudioPipelineStopped = "audio pipeline stopped unexpectedly";

inline constexpr std::string_view kNetworkWarningId = "network-disconnected";
inline constexpr uint64_t kTargetFps = 60;

struct StreamWarning {
    std::string id;
    std::string category;
    std::string message;

    nlohmann::json to_json() const;
    bool operator==(const StreamWarning&) const = default;
};

StreamWarning upload_backpressure_warning();
StreamWarning encoder_overloaded_warning(uint64_t fps, uint64_t target_fps);
StreamWarning capture_stall_warning(double gap_ms);
StreamWarning audio_stall_warning(double gap_ms);
StreamWarning network_disconnected_warning();

struct HealthSample {
    uint64_t fps = 0;
    uint64_t target_fps = kTargetFps;
    double write_avg_ms = 0;
    double frame_gap_max_ms = 0;
    double audio_gap_max_ms = 0;
    // The stream cannot send less than it does (its bitrate and frame rate at their floor, or an
    // encoder that cannot change its rate): only then is a slow upload the user's to fix.
    bool at_floor = true;
    // The path carries less than the stream needs even at its floor.
    bool below_floor = false;
};

// What an adapting stream ran at in one second: the path's estimate, what the encoder aimed at,
// the frame rate, how long our packets waited in the path's buffers, the audio's bitrate.
struct RateSecond {
    double estimate_kbps = 0;  // 0 or beyond 100000: no limit known
    uint32_t encoder_kbps = 0;
    uint32_t fps = 0;
    double queue_ms = 0;
    int32_t audio_kbps = 0;
    bool at_floor = false;
    bool below_floor = false;
};

// The rate line of one second, logged after the statistics line.
std::string format_rate_line(const RateSecond& rate);

// The four measured warnings, in evaluation order.
enum class HealthRule : size_t { UploadBackpressure = 0, EncoderOverloaded, CaptureStall, AudioStall };

struct HealthState {
    struct Rule {
        bool raised = false;
        uint32_t good = 0;
    };
    std::array<Rule, 4> rules{};
};

struct WarningAction {
    enum class Kind { Raise, Clear };
    Kind kind;
    StreamWarning warning;  // Raise: the warning to send; Clear: only its id is meaningful
    std::string id() const { return warning.id; }
};

// A rule's warning is raised the first second its condition holds and cleared on the third
// evaluated second in a row without it. Actions come in rule order.
std::vector<WarningAction> evaluate_health(const HealthSample& sample, HealthState& state);

// The sample for a second that had video units (the caller never builds one otherwise).
HealthSample health_sample(const CounterSnapshot& second);

// The statistics line of one second, as logged by the stats/IDR task.
std::string format_stats_line(const CounterSnapshot& second);

// Reports a fatal error once per session: the first caller to raise the done flag logs and sends
// "stream://error"; everyone later (including anyone after a stop began) does nothing.
void emit_stream_error(EventSink& app, std::atomic<bool>& done, std::string_view message);
void emit_stream_warning(EventSink& app, const StreamWarning& warning);
void emit_warning_clear(EventSink& app, std::string_view id);

}  // namespace orvel::webrtc_pub
