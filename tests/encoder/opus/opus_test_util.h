// Signals and measurements shared by the Opus tests.
#pragma once

#include "encoder/opus_encoder.h"

#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace orvel::opus_test {

// Interleaved stereo, one sine per channel (0 Hz = silence).
inline std::vector<float> stereo_tone(size_t frames, double left_hz, double right_hz, float amplitude) {
    std::vector<float> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        out[2 * i] = left_hz > 0 ? amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * left_hz * t)) : 0.f;
        out[2 * i + 1] =
            right_hz > 0 ? amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * right_hz * t)) : 0.f;
    }
    return out;
}

// Deterministic white noise in [-0.5, 0.5).
inline std::vector<float> noise(size_t values, uint32_t seed = 12345) {
    std::vector<float> out(values);
    for (auto& v : out) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
    }
    return out;
}

// Decodes packets with the libopus decoder into interleaved stereo floats.
inline std::vector<float> decode_all(const std::vector<EncodedAudioPacket>& packets) {
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    std::vector<float> out;
    if (dec == nullptr) return out;
    std::vector<float> frame(5760 * 2);
    for (const auto& p : packets) {
        const int n =
            opus_decode_float(dec, p.data->data(), static_cast<opus_int32>(p.data->size()), frame.data(), 5760, 0);
        if (n > 0) out.insert(out.end(), frame.begin(), frame.begin() + 2 * n);
    }
    opus_decoder_destroy(dec);
    return out;
}

struct ChannelStats {
    double rms;
    double tone_share;  // power at the probe frequency over total power (1 for a pure tone)
};

// Looks at `count` samples of one channel starting at frame `first`. With count = 48000 every probe
// frequency in whole hertz falls on a DFT bin, so a pure tone gives a share of 1.
inline ChannelStats channel_stats(const std::vector<float>& interleaved, size_t channel, size_t first, size_t count,
                                  double probe_hz) {
    double sum_sq = 0, re = 0, im = 0;
    for (size_t i = 0; i < count; ++i) {
        const double x = interleaved[2 * (first + i) + channel];
        sum_sq += x * x;
        const double phase = 2 * std::numbers::pi * probe_hz * static_cast<double>(i) / 48000.0;
        re += x * std::cos(phase);
        im -= x * std::sin(phase);
    }
    const double n = static_cast<double>(count);
    const double mean_power = sum_sq / n;
    const double tone_power = 2 * (re * re + im * im) / (n * n);
    return {std::sqrt(mean_power), mean_power > 0 ? tone_power / mean_power : 0};
}

}  // namespace orvel::opus_test
