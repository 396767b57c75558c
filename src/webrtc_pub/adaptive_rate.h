// What a stream sends, given what the path carries: the video's bitrate, its frame rate and the
// audio's bitrate, from the connection's bandwidth estimate (send_rate.h) once a second.
//
// The video gets the estimate less the audio and the packets' overhead, between the 100 kbit/s
// floor and the preset's start bitrate (never above it: the start bitrate is the preset's quality).
// Screen content keeps its size and sharp text, so when a picture's share of the bitrate falls
// too low for the preset's size the frame rate steps down first (the stream's rate halved, a
// third, a quarter: 60, 30, 20, 15), never below 15; it steps up again once the bitrate is a
// good margin above what the higher rate needs, so that it does not swing. The audio steps down
// below about 1.5 Mbit/s (to 128 kbit/s, and to 64 kbit/s stereo below 1 Mbit/s) and back up
// with the same margin.
//
//   AdaptiveRate rate(start_kbps, 60, 1920, 1080, 256000);
//   const RatePlan& plan = rate.on_estimate(estimate_bps);  // each second
//   capture.set_rate(plan.video_kbps, plan.fps); opus.set_bitrate(plan.opus_bps);
//
// Plain arithmetic; one owner, any thread.
#pragma once

#include <cstdint>

namespace orvel::webrtc_pub {

struct RatePlan {
    uint32_t video_kbps = 0;
    uint32_t fps = 0;
    int32_t opus_bps = 0;
    // The video is at its floor and its lowest frame rate: the stream cannot send less.
    bool at_floor = false;
    // The path carries less than the stream needs even at its floor (with the audio at its lowest).
    bool below_floor = false;
};

class AdaptiveRate {
public:
    static constexpr uint32_t kMinFps = 15;
    static constexpr uint32_t kFloorKbps = 100;
    // Below this many bits per pixel of a picture the picture gets too coarse: the frame rate
    // gives way first. Screen content with text stays readable at about this much.
    static constexpr double kMinBitsPerPixel = 0.008;
    // A step up needs this much more than the higher rate's minimum.
    static constexpr double kStepUpMargin = 1.25;
    static constexpr int32_t kOpusMiddleBps = 128000;
    static constexpr int32_t kOpusLowBps = 64000;
    static constexpr double kOpusMiddleBelowBps = 1.5e6;
    static constexpr double kOpusLowBelowBps = 1.0e6;

    AdaptiveRate(uint32_t start_kbps, uint32_t fps, uint32_t width, uint32_t height, int32_t opus_start_bps);

    // The plan for the path's estimate (bits per second, all tracks and overhead together).
    const RatePlan& on_estimate(double estimate_bps);
    const RatePlan& plan() const { return plan_; }

private:
    // The bitrate a frame rate needs at the preset's size, in bits per second.
    double needed_bps(uint32_t fps) const;
    uint32_t step_fps(double video_bps) const;
    uint32_t lowest_fps() const;
    int32_t step_opus(double estimate_bps) const;

    const uint32_t start_kbps_;
    const uint32_t fps_;
    const double pixels_;
    const int32_t opus_start_bps_;
    RatePlan plan_;
};

}  // namespace orvel::webrtc_pub
