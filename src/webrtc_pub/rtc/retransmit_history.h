// The video packets sent lately, kept so that a receiver's NACK can be answered with the very
// packet it lost: same bytes, same sequence number, same SSRC, as a receiver expects that has no
// retransmission stream of its own.
//
// Fixed memory: a ring of slots indexed by sequence number, each slot's buffer grown once to the
// largest packet size and reused from then on, so storing allocates nothing after the first
// round. Only packets that lie behind the newest one, within the ring's span, are handed out: a
// slot may still hold a packet from before a jump in sequence numbers, which is not the one asked
// for.
//
//   RetransmitHistory history;
//   history.store(packet, payload_type, pts);           // the writer, for every video packet
//   history.get(seq, [&](const RetransmitHistory::Packet& p) { resend(p.bytes, p.payload_type, p.pts); });
//
// Threads: store() and get() may be called from any threads at the same time. One mutex guards
// the ring; get() holds it while its callback runs, so the callback copies the packet and returns
// (and must not call back into the history).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace orvel::rtc {

class RetransmitHistory {
public:
    // About half a second of video at our highest start bitrate (20 Mbit/s), over a second at the
    // others: that covers the round trips over which a resend still arrives in time to help; a
    // packet lost longer ago is better replaced by the next keyframe. At most 1.5 MB in all.
    static constexpr size_t kPackets = 1024;
    // Packets above this size are not kept (our payloader's stay below 1200 bytes).
    static constexpr size_t kMaxPacketBytes = 1500;

    struct Packet {
        std::span<const uint8_t> bytes;  // the RTP packet as it was stored
        int payload_type = 0;
        uint64_t pts = 0;  // the buffer time it was sent with
    };

    RetransmitHistory();

    // Keeps `packet` under its RTP sequence number (bytes 2 and 3), replacing whatever that slot
    // held, together with the payload type and buffer time it goes out with. A packet larger than
    // kMaxPacketBytes or shorter than an RTP header is not kept.
    void store(std::span<const uint8_t> packet, int payload_type, uint64_t pts);

    // Calls `use` with packet `seq` when it is kept and lies behind the newest stored packet by
    // less than kPackets; returns whether it did.
    template <typename Use>
    bool get(uint16_t seq, Use&& use) const {
        std::lock_guard lock(mu_);
        const Slot* slot = find(seq);
        if (slot == nullptr) return false;
        use(Packet{std::span<const uint8_t>(slot->bytes.data(), slot->size), slot->payload_type, slot->pts});
        return true;
    }

private:
    struct Slot {
        std::vector<uint8_t> bytes;  // grown once to kMaxPacketBytes, then reused
        size_t size = 0;
        uint16_t seq = 0;
        int payload_type = 0;
        uint64_t pts = 0;
        bool valid = false;
    };

    const Slot* find(uint16_t seq) const;  // under mu_

    mutable std::mutex mu_;
    std::vector<Slot> slots_;  // indexed by sequence number modulo kPackets
    uint16_t newest_seq_ = 0;
    bool have_newest_ = false;
};

}  // namespace orvel::rtc
