// RTP building blocks shared by both drains: the header we write, the clock arithmetic that maps
// capture-clock nanoseconds onto the 90 kHz and 48 kHz RTP clocks, and sequence numbering.
//
// Packets leave here with payload type 0 and SSRC 0; the track layer stamps the negotiated values,
// so nothing in the drains has to know what the answer selected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvel::webrtc_pub {

inline constexpr size_t kRtpHeaderSize = 12;
inline constexpr uint32_t kVideoClockRate = 90000;
inline constexpr uint32_t kAudioClockRate = 48000;
inline constexpr uint64_t kAudioFramesPerPacket = 960;  // 20 ms at 48 kHz

// Writes a version 2 header without padding, extension or CSRCs (payload type 0, SSRC 0) into the
// first kRtpHeaderSize bytes of `out`.
void write_rtp_header(uint8_t* out, uint16_t sequence, uint32_t timestamp, bool marker);

// ((timestamp_ns - epoch_ns) * clock_rate) / 1e9 with a 128-bit product, low 32 bits kept.
// Media captured before the shared epoch (the other kind's first item came later) would give a
// negative difference; it is clamped to 0 so the receiver never sees a timestamp from the far end
// of the 32-bit range.
uint32_t rtp_timestamp(uint64_t timestamp_ns, uint64_t epoch_ns, uint32_t clock_rate);

// The audio clock runs from the count of sample frames sent, anchored at the capture time of the
// first audio packet, so encoder buffering never makes it jitter.
uint32_t audio_rtp_timestamp(uint64_t first_audio_ns, uint64_t frames_sent, uint64_t epoch_ns);

// When an audio sample was played, on the capture clock, for the sender reports: the sample
// count's time from the first packet (as the RTP clock runs), moved by how far the latest
// recorded packet's stamp lies from its own count's time. The recording's stamps follow the sound
// card's clock and the sound server's latency, so the reports keep saying when the sound was
// played even when the card's clock drifts, samples are lost, or the server's latency figure
// arrives only after the first packet; the RTP timestamps themselves stay contiguous.
class AudioPlayedClock {
public:
    // A recorded packet of `frames` sample frames whose first one was played at `timestamp_ns`;
    // called for every packet, in order, before it is encoded.
    void on_recorded(uint64_t timestamp_ns, uint64_t frames);
    bool started() const { return started_; }
    uint64_t first_ns() const { return first_ns_; }
    // The time of sample frame `frame` counted from the first recorded one.
    uint64_t time_of(uint64_t frame) const;

private:
    bool started_ = false;
    uint64_t first_ns_ = 0;
    uint64_t recorded_ = 0;      // frames recorded before the latest packet
    int64_t correction_ns_ = 0;  // the latest packet's stamp minus its count's time
};

// A random 16-bit start, as RTP asks, so a receiver cannot confuse two sessions' packets.
uint16_t random_sequence_start();

// Per-drain sequence counter: starts anywhere, advances by one per packet, wraps at 65536.
class SequenceCounter {
public:
    SequenceCounter() : next_(random_sequence_start()) {}
    explicit SequenceCounter(uint16_t start) : next_(start) {}
    uint16_t next() { return next_++; }
    uint16_t peek() const { return next_; }

private:
    uint16_t next_;
};

// Parsed view of a header, for tests and diagnostics.
struct RtpHeaderView {
    uint8_t version = 0;
    bool padding = false;
    bool extension = false;
    uint8_t csrc_count = 0;
    bool marker = false;
    uint8_t payload_type = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
};
bool parse_rtp_header(std::span<const uint8_t> packet, RtpHeaderView& out);

}  // namespace orvel::webrtc_pub
