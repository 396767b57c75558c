/*
 * Checks how H.264 access units are cut into RTP packets, by putting them together again and
 * comparing. nal builds synthetic units, annexb joins them with start codes, H264Payloader fills a
 * PacketBatch while drawing numbers from a SequenceCounter, and depacketize turns the batch back
 * into NAL units. Further tests look at the fragment bits directly, at input that yields no
 * packets, and at reuse of the batch's memory.
 */
#include "webrtc_pub/rtp_payloader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace orvel::webrtc_pub;

namespace {

using Bytes = std::vector<uint8_t>;

// Body bytes fall between 2 and 252, so neither a 0 nor a 1 occurs and no start code can appear
// inside a unit. The size must be at least 1, as the header is written unconditionally.
Bytes nal(uint8_t header, size_t size, uint8_t seed = 1) {
    Bytes n(size);
    n[0] = header;
    for (size_t i = 1; i < size; ++i) n[i] = static_cast<uint8_t>((i * 31 + seed) % 251 + 2);  // no zero runs
    return n;
}

Bytes annexb(const std::vector<Bytes>& nals, size_t start_code = 4) {
    Bytes out;
    for (const auto& n : nals) {
        for (size_t i = 0; i + 1 < start_code; ++i) out.push_back(0);
        out.push_back(1);
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// Rebuilds NAL units from RTP packets the way a receiver does (single NAL and FU-A only).
std::vector<Bytes> depacketize(const PacketBatch& batch) {
    std::vector<Bytes> nals;
    Bytes current;
    for (size_t i = 0; i < batch.size(); ++i) {
        auto p = batch.packet(i).subspan(kRtpHeaderSize);
        const uint8_t type = p[0] & 0x1F;
        if (type == 28) {
            const bool start = p[1] & 0x80, end = p[1] & 0x40;
            // Fragments don't carry the original NAL header byte, so it is put together from the
            // top three bits of the FU indicator and the type in the FU header: 0x7C and 0x85 give
            // 0x65. The two FU bytes are then skipped. This relies on the batch holding the
            // fragments in order.
            if (start) current = {static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F))};
            current.insert(current.end(), p.begin() + 2, p.end());
            if (end) nals.push_back(current);
        } else {
            nals.emplace_back(p.begin(), p.end());
        }
    }
    return nals;
}

}  // namespace

TEST(H264Payloader, PacketizesAccessUnitsIntoSingleNalAndFuAPackets) {
    struct Case {
        const char* name;
        std::vector<Bytes> nals;
        size_t start_code;
        size_t expected_packets;
    };
    // A fragment spends two payload bytes on the FU indicator and FU header, and the NAL's own
    // header byte is not sent as data. One byte over the limit therefore leaves a full limit's
    // worth of data, two bytes more than one fragment can hold, so two packets are needed.
    const Case cases[] = {
        {"sps pps and a small idr", {nal(0x67, 20), nal(0x68, 5), nal(0x65, 900)}, 4, 3},
        {"nal exactly at the limit", {nal(0x41, kMaxRtpPayload)}, 4, 1},
        {"one byte over the limit", {nal(0x41, kMaxRtpPayload + 1)}, 4, 2},
        {"3000-byte unit", {nal(0x65, 3000)}, 4, 3},
        {"three-byte start codes", {nal(0x67, 12), nal(0x68, 4), nal(0x65, 5000, 7)}, 3, 2 + 5},
        {"large keyframe", {nal(0x67, 12), nal(0x68, 4), nal(0x65, 120000, 9)}, 4, 2 + 102},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H264Payloader payloader;
        SequenceCounter seq(65533);  // crosses the wrap in the multi-packet cases
        PacketBatch batch;
        const uint32_t ts = 123456789;
        ASSERT_TRUE(payloader.packetize(annexb(c.nals, c.start_code), ts, seq, batch).ok());
        ASSERT_EQ(batch.size(), c.expected_packets);
        for (size_t i = 0; i < batch.size(); ++i) {
            RtpHeaderView h;
            ASSERT_TRUE(parse_rtp_header(batch.packet(i), h));
            EXPECT_EQ(h.version, 2);
            EXPECT_FALSE(h.padding);
            EXPECT_FALSE(h.extension);
            EXPECT_EQ(h.csrc_count, 0);
            EXPECT_EQ(h.payload_type, 0);
            EXPECT_EQ(h.ssrc, 0u);
            EXPECT_EQ(h.timestamp, ts);
            // The cast wraps as the counter does: three packets get 65533, 65534 and 65535, and
            // the counter then stands at 0.
            EXPECT_EQ(h.sequence, static_cast<uint16_t>(65533 + i));
            EXPECT_EQ(h.marker, i + 1 == batch.size()) << "packet " << i;
            EXPECT_LE(batch.packet(i).size() - kRtpHeaderSize, kMaxRtpPayload);
        }
        EXPECT_EQ(depacketize(batch), c.nals);
        EXPECT_EQ(seq.peek(), static_cast<uint16_t>(65533 + c.expected_packets));
    }
}

TEST(H264Payloader, FuAFragmentsCarryStartEndAndOriginalNalHeader) {
    H264Payloader payloader;
    SequenceCounter seq(0);
    PacketBatch batch;
    const Bytes idr = nal(0x65, 3000);
    ASSERT_TRUE(payloader.packetize(annexb({idr}), 0, seq, batch).ok());
    ASSERT_EQ(batch.size(), 3u);
    // 0x65 is NRI bits 0x60 with type 5, so the indicator is 0x7C in all three packets and the FU
    // headers are 0x85, 0x05 and 0x45.
    for (size_t i = 0; i < 3; ++i) {
        auto p = batch.packet(i).subspan(kRtpHeaderSize);
        EXPECT_EQ(p[0], 0x60 | 28) << "NRI kept, type FU-A";
        EXPECT_EQ(p[1] & 0x1F, 5);
        EXPECT_EQ((p[1] & 0x80) != 0, i == 0);
        EXPECT_EQ((p[1] & 0x40) != 0, i == 2);
        EXPECT_EQ(p[1] & 0x20, 0);
    }
    EXPECT_EQ(batch.packet(0).size(), kRtpHeaderSize + kMaxRtpPayload);
}

TEST(H264Payloader, RejectsUnitsWithoutNalUnitsAndKeepsSequence) {
    const Bytes cases[] = {
        {}, {0, 0, 0, 1}, {0, 0, 1, 0, 0, 0, 1}, annexb({{0x09, 0xF0}}),  // only an access unit delimiter
    };
    for (const auto& data : cases) {
        H264Payloader payloader;
        SequenceCounter seq(42);
        PacketBatch batch;
        auto status = payloader.packetize(data, 0, seq, batch);
        EXPECT_FALSE(status.ok());
        EXPECT_TRUE(batch.empty());
        // A number used up without a packet being sent would look like packet loss to a receiver,
        // so a rejected unit must leave the counter alone.
        EXPECT_EQ(seq.peek(), 42);
    }
}

TEST(H264Payloader, DropsDelimitersAndFillerAndToleratesMissingStartCode) {
    H264Payloader payloader;
    SequenceCounter seq(0);
    PacketBatch batch;
    ASSERT_TRUE(payloader.packetize(annexb({{0x09, 0xF0}, nal(0x41, 50), nal(0x0C, 10)}), 0, seq, batch).ok());
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(depacketize(batch), std::vector<Bytes>{nal(0x41, 50)});

    const Bytes bare = nal(0x41, 30);  // a unit handed over without start code
    // The batch still holds the previous unit here; packetize replaces its contents, so the
    // comparison below finds one unit, not two.
    ASSERT_TRUE(payloader.packetize(bare, 0, seq, batch).ok());
    EXPECT_EQ(depacketize(batch), std::vector<Bytes>{bare});
}

TEST(H264Payloader, ReusesTheBatchBufferForSimilarUnits) {
    H264Payloader payloader;
    SequenceCounter seq(0);
    PacketBatch batch;
    const Bytes unit = annexb({nal(0x41, 20000)});
    ASSERT_TRUE(payloader.packetize(unit, 0, seq, batch).ok());
    const size_t capacity = batch.capacity_bytes();
    const uint8_t* data = batch.packet(0).data();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(payloader.packetize(unit, 0, seq, batch).ok());
    // Equal capacity alone could hide a new allocation of the same size, so the address of the
    // first packet is compared as well.
    EXPECT_EQ(batch.capacity_bytes(), capacity);
    EXPECT_EQ(batch.packet(0).data(), data);
}
