#include "webrtc_pub/adaptive_rate.h"

#include <algorithm>

namespace orvel::webrtc_pub {

namespace {
// RTP, SRTP, UDP and IP headers on packets of about 1200 bytes, and the resends.
constexpr double kOverheadShare = 0.08;
}  // namespace

AdaptiveRate::AdaptiveRate(uint32_t start_kbps, uint32_t fps, uint32_t width, uint32_t height, int32_t opus_start_bps)
    : start_kbps_(std::max(start_kbps, kFloorKbps)),
      fps_(std::max(fps, 1u)),
      pixels_(static_cast<double>(width) * static_cast<double>(height)),
      opus_start_bps_(opus_start_bps) {
    plan_.video_kbps = start_kbps_;
    plan_.fps = fps_;
    plan_.opus_bps = opus_start_bps_;
}

double AdaptiveRate::needed_bps(uint32_t fps) const { return pixels_ * fps * kMinBitsPerPixel; }

uint32_t AdaptiveRate::lowest_fps() const {
    uint32_t lowest = fps_;
    for (uint32_t divisor = 2; fps_ / divisor >= kMinFps; ++divisor) lowest = fps_ / divisor;
    return lowest;
}

uint32_t AdaptiveRate::step_fps(double video_bps) const {
    // The rates the stream can step to: its own divided by 1, 2, 3, ..., down to the lowest. The
    // highest one the bitrate affords wins; going up needs the margin on top.
    for (uint32_t divisor = 1; divisor == 1 || fps_ / divisor >= kMinFps; ++divisor) {
        const uint32_t candidate = fps_ / divisor;
        const double needed = needed_bps(candidate) * (candidate > plan_.fps ? kStepUpMargin : 1.0);
        if (video_bps >= needed) return candidate;
    }
    return lowest_fps();
}

int32_t AdaptiveRate::step_opus(double estimate_bps) const {
    auto level_for = [&](double margin) {
        if (estimate_bps < kOpusLowBelowBps * margin) return std::min(kOpusLowBps, opus_start_bps_);
        if (estimate_bps < kOpusMiddleBelowBps * margin) return std::min(kOpusMiddleBps, opus_start_bps_);
        return opus_start_bps_;
    };
    const int32_t down = level_for(1.0);
    if (down <= plan_.opus_bps) return down;  // the same or lower: as the estimate says
    // Higher: only once the estimate is the margin above the step.
    return std::max(plan_.opus_bps, level_for(kStepUpMargin));
}

const RatePlan& AdaptiveRate::on_estimate(double estimate_bps) {
    plan_.opus_bps = step_opus(estimate_bps);
    const double video_bps = estimate_bps * (1.0 - kOverheadShare) - plan_.opus_bps;
    const double clamped = std::clamp(video_bps, kFloorKbps * 1000.0, start_kbps_ * 1000.0);
    plan_.video_kbps = static_cast<uint32_t>(clamped / 1000.0);
    plan_.fps = step_fps(clamped);
    plan_.at_floor = plan_.video_kbps <= kFloorKbps && plan_.fps <= lowest_fps();
    plan_.below_floor =
        estimate_bps * (1.0 - kOverheadShare) < kFloorKbps * 1000.0 + std::min(kOpusLowBps, opus_start_bps_);
    return plan_;
}

}  // namespace orvel::webrtc_pub
