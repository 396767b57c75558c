// H.264 encoder for the screen: BGRA frames of any size in, Annex B access units out.
//
// A hardware encoder is tried first (each candidate must open and encode a first frame before it
// counts); libx264 is the fallback. Every path encodes Baseline (constrained), constant bitrate, no
// B-frames, zero latency, one keyframe per second, BT.709 limited range, at the level that
// h264_level_idc (h264_level.h) names for the output size, frame rate and bitrate: the level the
// offer names too. The frame is converted and
// scaled to the encoder's fixed output size by the NV12 converter on the way in, or arrives
// converted already (the X11 grab converts on its own thread).
//
// The bitrate (and the frame rate the pictures come at) may change while it runs, in place and
// without a keyframe: libx264 and NVENC take the new rate control at the next picture. VAAPI and
// QSV keep the rate they opened with (this libavcodec cannot change theirs in place, and a reopen
// would cost a keyframe and a stall); the connection's pacer then holds what they send to the path.
//
// Not thread-safe: create, encode, set_rate and destroy on one thread (the video capture thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvel {

// One captured picture in system memory: B, G, R, A bytes per pixel, `stride` bytes per row.
struct BgraFrame {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

// One H.264 access unit: Annex B with 4-byte start codes, SPS/PPS in front of every keyframe,
// no access unit delimiters and no filler data.
struct EncodedFrame {
    std::vector<uint8_t> data;
    uint64_t timestamp_ns = 0;
    bool keyframe = false;
};

// Everything `create` decides, exposed so tests and benchmarks can pin a choice.
struct H264EncoderConfig {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 60;
    uint32_t bitrate_kbps = 0;
    // Hardware encoders tried in order; empty skips the hardware attempt.
    std::vector<std::string> hardware_encoders = {"h264_vaapi", "h264_nvenc", "h264_qsv"};
    // The software fallback (a libavcodec encoder name).
    std::string software_encoder = "libx264";
    // libx264 speed preset; empty means the built-in choice for real-time screen content
    // (ultrafast below four hardware threads, superfast from four).
    std::string software_preset;
    // Encoder threads for libx264; 0 means the built-in choice.
    int software_threads = 0;
};

class H264Encoder {
public:
    // Output size, frame rate and start bitrate in kbit/s (raised to the 100 kbit/s floor).
    static Result<std::unique_ptr<H264Encoder>> create(uint32_t width, uint32_t height, uint32_t fps,
                                                       uint32_t bitrate_kbps);
    static Result<std::unique_ptr<H264Encoder>> create(const H264EncoderConfig& config);

    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // Converts `frame` to the output size and submits it; `force_keyframe` makes this picture an
    // IDR. Returns the access units the encoder produced (with zero latency normally exactly one).
    // An error affects this frame only; the encoder stays usable.
    Result<std::vector<EncodedFrame>> encode(const BgraFrame& frame, uint64_t timestamp_ns, bool force_keyframe);
    // The same for a picture converted already: packed NV12 at the coded size (nv12_buffer_size
    // bytes, the luma rows then the interleaved chroma rows). Read during this call only.
    Result<std::vector<EncodedFrame>> encode_nv12(const uint8_t* nv12, uint64_t timestamp_ns, bool force_keyframe);

    // The coded length of a requested picture side: odd sides are rounded down to even.
    static uint32_t coded_side(uint32_t side);

    // The coded picture size: the requested size with odd sides rounded down to even, because
    // 4:2:0 H.264 cannot carry odd sides.
    uint32_t width() const;
    uint32_t height() const;
    // Target bitrate after the 100 kbit/s floor.
    uint32_t bitrate_bps() const;
    // From the next picture on: aim at `bitrate_kbps` (raised to the 100 kbit/s floor) with
    // pictures coming `fps` times a second (at most the frame rate it was created with). No
    // keyframe comes of it. Returns false, changing nothing, where the encoder cannot adapt.
    bool set_rate(uint32_t bitrate_kbps, uint32_t fps);
    // Whether set_rate can change anything.
    bool adapts_rate() const;
    // libavcodec name of the encoder in use, e.g. "libx264".
    const std::string& codec_name() const;
    bool is_hardware() const;
    // SPS/PPS put in front of keyframes that arrive without them (may be empty).
    const std::vector<uint8_t>& sequence_header() const;

    struct Impl;

private:
    explicit H264Encoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// True when ORVELSTREAM_FORCE_SW_ENCODER holds "1" or "true" in any ASCII letter case (untrimmed).
bool force_software_encoder_requested(const char* value);

}  // namespace orvel
