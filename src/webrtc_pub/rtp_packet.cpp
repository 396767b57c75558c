/*
 * Converts between nanoseconds, RTP ticks and audio frame counts, and writes and reads the fixed
 * RTP header in network byte order. Audio times go from a frame count to nanoseconds and then
 * through the same conversion as other timestamps, so streams given one epoch share a time line.
 * The played clock keeps state: blocks must be recorded in order, before times are asked of it.
 */
#include "webrtc_pub/rtp_packet.h"

#include <random>

namespace orvel::webrtc_pub {

// Fills 12 bytes, which `out` must have room for; payload type and SSRC are set to 0.
void write_rtp_header(uint8_t* out, uint16_t sequence, uint32_t timestamp, bool marker) {
    out[0] = 0x80;  // version 2
    out[1] = marker ? 0x80 : 0x00;
    out[2] = static_cast<uint8_t>(sequence >> 8);
    out[3] = static_cast<uint8_t>(sequence);
    out[4] = static_cast<uint8_t>(timestamp >> 24);
    out[5] = static_cast<uint8_t>(timestamp >> 16);
    out[6] = static_cast<uint8_t>(timestamp >> 8);
    out[7] = static_cast<uint8_t>(timestamp);
    out[8] = out[9] = out[10] = out[11] = 0;
}

uint32_t rtp_timestamp(uint64_t timestamp_ns, uint64_t epoch_ns, uint32_t clock_rate) {
    const uint64_t diff = timestamp_ns > epoch_ns ? timestamp_ns - epoch_ns : 0;
    // In 64 bits the product would overflow after about 57 hours at a 90 kHz clock. The cast below
    // keeps the low 32 bits, so the timestamp wraps around.
    const unsigned __int128 ticks = static_cast<unsigned __int128>(diff) * clock_rate / 1'000'000'000u;
    return static_cast<uint32_t>(ticks);
}

uint32_t audio_rtp_timestamp(uint64_t first_audio_ns, uint64_t frames_sent, uint64_t epoch_ns) {
    const unsigned __int128 offset_ns = static_cast<unsigned __int128>(frames_sent) * 1'000'000'000u / kAudioClockRate;
    return rtp_timestamp(first_audio_ns + static_cast<uint64_t>(offset_ns), epoch_ns, kAudioClockRate);
}

void AudioPlayedClock::on_recorded(uint64_t timestamp_ns, uint64_t frames) {
    if (!started_) {
        started_ = true;
        first_ns_ = timestamp_ns;
    }
    const uint64_t counted = first_ns_ + recorded_ * 1'000'000'000ULL / kAudioClockRate;
    // If counting frames gives 5.000 s and the block says 5.003 s, the correction is +3 ms, and
    // time_of() shifts every frame by it. A block earlier than counted wraps in the subtraction
    // and becomes negative in the cast.
    correction_ns_ = static_cast<int64_t>(timestamp_ns - counted);
    recorded_ += frames;
}

uint64_t AudioPlayedClock::time_of(uint64_t frame) const {
    const unsigned __int128 offset_ns = static_cast<unsigned __int128>(frame) * 1'000'000'000u / kAudioClockRate;
    return first_ns_ + static_cast<uint64_t>(offset_ns) + static_cast<uint64_t>(correction_ns_);
}

uint16_t random_sequence_start() {
    static thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<uint16_t>(std::uniform_int_distribution<uint32_t>(0, 0xFFFF)(gen));
}

bool parse_rtp_header(std::span<const uint8_t> p, RtpHeaderView& h) {
    // A short packet leaves `h` untouched. The version is reported but not checked.
    if (p.size() < kRtpHeaderSize) return false;
    h.version = p[0] >> 6;
    h.padding = (p[0] & 0x20) != 0;
    h.extension = (p[0] & 0x10) != 0;
    h.csrc_count = p[0] & 0x0F;
    h.marker = (p[1] & 0x80) != 0;
    h.payload_type = p[1] & 0x7F;
    h.sequence = static_cast<uint16_t>(p[2] << 8 | p[3]);
    h.timestamp = uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | p[7];
    h.ssrc = uint32_t{p[8]} << 24 | uint32_t{p[9]} << 16 | uint32_t{p[10]} << 8 | p[11];
    return true;
}

}  // namespace orvel::webrtc_pub
