#include "webrtc_pub/rtc/retransmit_history.h"

#include <cstring>

namespace orvel::rtc {

namespace {
constexpr size_t kRtpHeaderBytes = 12;
}

RetransmitHistory::RetransmitHistory() : slots_(kPackets) {}

void RetransmitHistory::store(std::span<const uint8_t> packet, int payload_type, uint64_t pts) {
    if (packet.size() < kRtpHeaderBytes || packet.size() > kMaxPacketBytes) return;
    const auto seq = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
    std::lock_guard lock(mu_);
    Slot& slot = slots_[seq % kPackets];
    if (slot.bytes.size() < kMaxPacketBytes) slot.bytes.resize(kMaxPacketBytes);
    std::memcpy(slot.bytes.data(), packet.data(), packet.size());
    slot.size = packet.size();
    slot.seq = seq;
    slot.payload_type = payload_type;
    slot.pts = pts;
    slot.valid = true;
    if (!have_newest_ || static_cast<int16_t>(seq - newest_seq_) > 0) {
        newest_seq_ = seq;
        have_newest_ = true;
    }
}

const RetransmitHistory::Slot* RetransmitHistory::find(uint16_t seq) const {
    const Slot& slot = slots_[seq % kPackets];
    if (!slot.valid || slot.seq != seq) return nullptr;
    // Only what lies behind the newest packet, within the ring's span: the slot may hold a stale
    // packet when the writer jumped in sequence numbers.
    const auto behind = static_cast<uint16_t>(newest_seq_ - seq);
    if (behind >= kPackets) return nullptr;
    return &slot;
}

}  // namespace orvel::rtc
