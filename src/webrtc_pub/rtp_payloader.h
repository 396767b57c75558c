// H.264 RTP payloader, packetization mode 1: one single NAL unit packet for each NAL unit that fits
// the payload limit, FU-A fragments for larger ones. SPS and PPS go out as single NAL unit packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "webrtc_pub/packet_batch.h"
#include "webrtc_pub/rtp_packet.h"

namespace orvel::webrtc_pub {

inline constexpr size_t kMaxRtpPayload = 1188;

// Splits Annex B data at its start codes (3 or 4 bytes), dropping the zero bytes that belong to a
// following 4-byte start code. Data before the first start code counts as a NAL unit, so a buffer
// without start codes is one NAL unit. Empty NAL units are skipped.
void split_annexb(std::span<const uint8_t> data, std::vector<std::span<const uint8_t>>& nals);

class H264Payloader {
public:
    explicit H264Payloader(size_t max_payload = kMaxRtpPayload) : max_payload_(max_payload) {}

    // Replaces the content of `batch` with the RTP packets of one access unit, all with `timestamp`
    // and the marker bit on the last one only. Sequence numbers are taken from `seq` only when the
    // call succeeds. Fails (leaving `batch` empty) when the unit holds no NAL unit to send.
    Status packetize(std::span<const uint8_t> annexb, uint32_t timestamp, SequenceCounter& seq, PacketBatch& batch);

private:
    size_t max_payload_;
    std::vector<std::span<const uint8_t>> nals_;  // reused between units
};

}  // namespace orvel::webrtc_pub
