// Opus encoding of the captured system audio: 48 kHz stereo interleaved floats in, packets of
// exactly 20 ms out, whatever lengths the capture delivers.
#pragma once

#include "core/error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct OpusEncoder;  // libopus

namespace orvel {

struct EncodedAudioPacket {
    std::shared_ptr<const std::vector<uint8_t>> data;  // one Opus packet, at most 1500 bytes
    uint64_t duration_ns;                              // always 20 ms
};

class OpusAudioEncoder {
public:
    static constexpr int32_t kSampleRate = 48000;
    static constexpr int32_t kChannels = 2;
    static constexpr size_t kFrameSamples = 960;                       // per channel, 20 ms
    static constexpr size_t kFrameValues = kFrameSamples * kChannels;  // interleaved values
    static constexpr size_t kMaxPacketBytes = 1500;
    static constexpr uint64_t kPacketDurationNs = 20'000'000;
    static constexpr size_t kInitialPendingCapacity = 4 * kFrameValues;

    // Errors read "opus init: <call>: <libopus text>" or "opus bitrate: <call>: <libopus text>".
    static Result<std::unique_ptr<OpusAudioEncoder>> create(int32_t bitrate_bps);

    ~OpusAudioEncoder();
    OpusAudioEncoder(const OpusAudioEncoder&) = delete;
    OpusAudioEncoder& operator=(const OpusAudioEncoder&) = delete;

    // Appends one packet per complete 20 ms frame to `out`, oldest first; a partial frame waits in
    // the pending buffer for the next call. Never fails: a frame libopus rejects is logged and
    // skipped. Pending samples are discarded with the object (no flush, no padding).
    void encode(std::span<const float> interleaved, std::vector<EncodedAudioPacket>& out);
    std::vector<EncodedAudioPacket> encode(std::span<const float> interleaved);

    // The bitrate from the next frame on (a stream on a slow path steps its audio down); false when
    // libopus refuses it, which leaves the one before.
    bool set_bitrate(int32_t bitrate_bps);

    // Interleaved values waiting for a complete frame; always below kFrameValues between calls.
    size_t pending_values() const { return pending_.size(); }

    // How much later a sound comes out of the decoder than it went into the encoder (the
    // encoder's look-ahead): the first sample a packet decodes to was fed in this long before
    // the packet's own first sample.
    uint64_t delay_ns() const;

private:
    explicit OpusAudioEncoder(::OpusEncoder* encoder);

    std::vector<float> pending_;
    ::OpusEncoder* encoder_;
};

}  // namespace orvel
