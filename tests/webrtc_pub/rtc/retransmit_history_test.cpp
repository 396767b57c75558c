// The history of sent video packets that answers NACKs, fed plain RTP packets.
#include "webrtc_pub/rtc/retransmit_history.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace orvel::rtc {
namespace {

// An RTP packet with sequence number `seq` whose payload names it too, so that a packet handed
// out for the wrong number shows.
std::vector<uint8_t> packet(uint16_t seq, size_t payload = 100) {
    std::vector<uint8_t> p(12 + payload, 0);
    p[0] = 0x80;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (size_t i = 12; i < p.size(); ++i) p[i] = static_cast<uint8_t>(seq + i);
    return p;
}

std::optional<std::vector<uint8_t>> get(const RetransmitHistory& history, uint16_t seq) {
    std::optional<std::vector<uint8_t>> out;
    history.get(seq, [&](const RetransmitHistory::Packet& p) { out.emplace(p.bytes.begin(), p.bytes.end()); });
    return out;
}

TEST(RetransmitHistory, GivesBackAStoredPacketWithItsPayloadTypeAndTime) {
    RetransmitHistory history;
    const auto sent = packet(7, 1188);
    history.store(sent, 125, 123456789);
    int payload_type = -1;
    uint64_t pts = 0;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(history.get(7, [&](const RetransmitHistory::Packet& p) {
        bytes.assign(p.bytes.begin(), p.bytes.end());
        payload_type = p.payload_type;
        pts = p.pts;
    }));
    EXPECT_EQ(bytes, sent);
    EXPECT_EQ(payload_type, 125);
    EXPECT_EQ(pts, 123456789u);
    EXPECT_FALSE(history.get(8, [](const RetransmitHistory::Packet&) { ADD_FAILURE() << "never stored"; }));
}

TEST(RetransmitHistory, HandsOutOnlyPacketsWithinItsSpanBehindTheNewest) {
    constexpr uint16_t kSpan = RetransmitHistory::kPackets;
    struct Case {
        const char* name;
        std::vector<uint16_t> stored;  // in this order
        uint16_t asked;
        bool given;
    };
    const Case cases[] = {
        {"the newest", {10, 11, 12}, 12, true},
        {"one behind", {10, 11, 12}, 11, true},
        {"never stored", {10, 11, 12}, 13, false},
        {"the oldest still in the span", {0, kSpan - 1}, 0, true},
        {"overwritten a span later", {5, static_cast<uint16_t>(5 + kSpan)}, 5, false},
        {"its replacement", {5, static_cast<uint16_t>(5 + kSpan)}, static_cast<uint16_t>(5 + kSpan), true},
        // After a jump the old packet still sits in its slot, but lies further back than the span.
        {"stale after a jump", {10, 2010}, 10, false},
        {"across the wrap of sequence numbers", {65534, 65535, 0, 1}, 65535, true},
        {"newest across the wrap", {65534, 65535, 0, 1}, 1, true},
        // A late packet stored after a newer one does not make the history forget the newer.
        {"reordered store", {20, 22, 21}, 22, true},
        {"reordered store, the late one", {20, 22, 21}, 21, true},
    };
    for (const auto& c : cases) {
        RetransmitHistory history;
        for (uint16_t seq : c.stored) history.store(packet(seq), 125, seq);
        const auto got = get(history, c.asked);
        EXPECT_EQ(got.has_value(), c.given) << c.name;
        if (got) {
            EXPECT_EQ(*got, packet(c.asked)) << c.name;
        }
    }
}

TEST(RetransmitHistory, KeepsNeitherOversizedNorTruncatedPackets) {
    RetransmitHistory history;
    history.store(packet(1, RetransmitHistory::kMaxPacketBytes - 12), 125, 0);  // the largest kept
    history.store(packet(2, RetransmitHistory::kMaxPacketBytes - 11), 125, 0);
    const std::vector<uint8_t> header_only_part = {0x80, 0x00, 0x00, 0x03};
    history.store(header_only_part, 125, 0);
    EXPECT_TRUE(get(history, 1).has_value());
    EXPECT_FALSE(get(history, 2).has_value());
    EXPECT_FALSE(get(history, 3).has_value());
}

TEST(RetransmitHistory, ASmallerPacketInAReusedSlotComesBackAtItsOwnSize) {
    RetransmitHistory history;
    history.store(packet(3, 1188), 125, 0);
    const auto small = packet(static_cast<uint16_t>(3 + RetransmitHistory::kPackets), 20);
    history.store(small, 125, 0);
    EXPECT_EQ(get(history, static_cast<uint16_t>(3 + RetransmitHistory::kPackets)), small);
}

}  // namespace
}  // namespace orvel::rtc
