// Reading the receiver's RTCP: NACKs, keyframe requests, report blocks, REMB and transport-wide
// feedback, and our own
// sender reports, from plain bytes.
#include "webrtc_pub/rtc/rtcp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace orvel::rtc {
namespace {

// Builds RTCP bytes by hand, passes them to the reading functions and compares the results with
// tables of named cases. Small helpers append big-endian fields, and larger ones put them together
// into feedback entries, reports and compound packets. The feedback tests pass a single packet
// already split into type, format, SSRCs and entries, while the report tests pass whole compounds
// that have to be walked by their length fields. The three SSRCs are shared: the video stream is
// the one asked about, the audio stream is there to be told apart from it, and the receiver is the
// sender of the feedback.
constexpr uint32_t kVideo = 0x11223344;
constexpr uint32_t kAudio = 0x55667788;
constexpr uint32_t kReceiver = 0xCAFEF00D;

// Appends in network byte order. Only the low 16 bits of `v` are kept, which lets callers pass the
// result of integer arithmetic without a cast.
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
// High half first: 0x11223344 is appended as 11 22 33 44.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xffff);
}

// NACK entries: packet id and bitmask of the 16 packets after it.
std::vector<uint8_t> nack_fci(std::initializer_list<std::pair<uint16_t, uint16_t>> entries) {
    std::vector<uint8_t> out;
    for (auto [pid, blp] : entries) {
        put16(out, pid);
        put16(out, blp);
    }
    return out;
}

// FIR entries: the SSRC asked for, a command sequence number, three reserved bytes.
std::vector<uint8_t> fir_fci(std::initializer_list<uint32_t> ssrcs) {
    std::vector<uint8_t> out;
    uint8_t seq = 0;
    for (uint32_t ssrc : ssrcs) {
        put32(out, ssrc);
        // The command number counts up from 0 within one call, so entries of the same packet
        // differ in it.
        out.insert(out.end(), {seq++, 0, 0, 0});
    }
    return out;
}

// Bit n of the mask stands for packet id + n + 1. With id 100, 0x8001 has bits 0 and 15 set and
// names 101 and 116; with id 20, 0x0002 names 22. The sum wraps at 16 bits, so 65535 with bit 0
// names 0. Lost packets are expected in the order of the entries, not sorted. The last cases show
// that type, format and media SSRC must all match before an entry counts.
TEST(RtcpFeedback, NackRequestsNameEveryLostPacketOfTheVideoStream) {
    struct Case {
        const char* name;
        uint8_t type;
        uint8_t format;
        uint32_t media_ssrc;
        std::vector<uint8_t> fci;
        std::vector<uint16_t> want;
    };
    const Case cases[] = {
        {"one packet", kRtcpTransportFeedback, kFeedbackGenericNack, kVideo, nack_fci({{100, 0}}), {100}},
        {"bitmask: the first and the last of the 16 after",
         kRtcpTransportFeedback,
         kFeedbackGenericNack,
         kVideo,
         nack_fci({{100, 0x8001}}),
         {100, 101, 116}},
        {"two entries, in their order",
         kRtcpTransportFeedback,
         kFeedbackGenericNack,
         kVideo,
         nack_fci({{500, 0}, {20, 0x0002}}),
         {500, 20, 22}},
        {"across the wrap",
         kRtcpTransportFeedback,
         kFeedbackGenericNack,
         kVideo,
         nack_fci({{65535, 0x0001}}),
         {65535, 0}},
        {"a cut-off entry is left out",
         kRtcpTransportFeedback,
         kFeedbackGenericNack,
         kVideo,
         {0x00, 0x64, 0x00, 0x00, 0x00, 0x65},
         {100}},
        {"no entries", kRtcpTransportFeedback, kFeedbackGenericNack, kVideo, {}, {}},
        {"about the audio stream", kRtcpTransportFeedback, kFeedbackGenericNack, kAudio, nack_fci({{100, 0}}), {}},
        {"transport-wide feedback", kRtcpTransportFeedback, 15, kVideo, nack_fci({{100, 0}}), {}},
        {"a payload-specific packet of the same format",
         kRtcpPayloadFeedback,
         kFeedbackGenericNack,
         kVideo,
         nack_fci({{100, 0}}),
         {}},
    };
    for (const auto& c : cases) {
        // The first SSRC is the one sending the feedback, the second the stream it is about; only
        // the second varies between cases.
        const FeedbackPacket packet{c.type, c.format, kReceiver, c.media_ssrc, c.fci};
        EXPECT_EQ(nack_requests(packet, kVideo), c.want) << c.name;
    }
}

// The two kinds of request name their stream in different places: picture loss in the packet's
// media SSRC, full intra in its entries. The cases therefore include a full intra request whose
// header says video but whose entry says audio, which must give nothing.
TEST(RtcpFeedback, KeyframeRequestsComeFromPictureLossAndFullIntraAboutTheVideo) {
    struct Case {
        const char* name;
        uint8_t type;
        uint8_t format;
        uint32_t media_ssrc;
        std::vector<uint8_t> fci;
        std::optional<FeedbackKind> want;
    };
    const Case cases[] = {
        {"picture loss", kRtcpPayloadFeedback, kFeedbackPictureLoss, kVideo, {}, FeedbackKind::PictureLoss},
        {"picture loss about the audio", kRtcpPayloadFeedback, kFeedbackPictureLoss, kAudio, {}, std::nullopt},
        // The media SSRC of a FIR is unused: its entries say which streams it asks for.
        {"full intra naming the video", kRtcpPayloadFeedback, kFeedbackFullIntra, 0, fir_fci({kVideo}),
         FeedbackKind::FullIntraRequest},
        {"full intra naming it in its second entry", kRtcpPayloadFeedback, kFeedbackFullIntra, 0,
         fir_fci({kAudio, kVideo}), FeedbackKind::FullIntraRequest},
        {"full intra naming only the audio", kRtcpPayloadFeedback, kFeedbackFullIntra, kVideo, fir_fci({kAudio}),
         std::nullopt},
        {"full intra without entries", kRtcpPayloadFeedback, kFeedbackFullIntra, kVideo, {}, std::nullopt},
        {"REMB", kRtcpPayloadFeedback, 15, kVideo, {}, std::nullopt},
        {"a NACK", kRtcpTransportFeedback, kFeedbackGenericNack, kVideo, nack_fci({{1, 0}}), std::nullopt},
    };
    for (const auto& c : cases) {
        const FeedbackPacket packet{c.type, c.format, kReceiver, c.media_ssrc, c.fci};
        const std::optional<RtcpFeedback> got = keyframe_request(packet, kVideo);
        // Stops the test when one side is empty and the other is not, so `*c.want` below is read
        // only when it holds a value.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->kind, *c.want) << c.name;
        EXPECT_EQ(got->sender_ssrc, kReceiver) << c.name;
        // This is the video SSRC even for a full intra request whose header carried 0: the result
        // names the stream asked for, not the header's field.
        EXPECT_EQ(got->media_ssrc, kVideo) << c.name;
    }
}

// One report block about `ssrc`.
void put_block(std::vector<uint8_t>& out, uint32_t ssrc, uint8_t fraction, uint32_t highest) {
    put32(out, ssrc);
    out.push_back(fraction);
    // Three bytes, which with the fraction fill one 32-bit word; a whole block takes 24 bytes.
    out.insert(out.end(), {0, 0, 7});  // cumulative lost
    put32(out, highest);
    put32(out, 0);                      // jitter
    put32(out, highest ^ 0x5A5A5A5A);   // last SR: something of its own for each block
    put32(out, 0x00010000 + fraction);  // delay since last SR: a second and a little
}

// The values a case chooses for a report block. `put_block` derives the last SR and the delay from
// them, and the test derives them again in the same way, so a block read from the wrong offset
// shows.
struct Block {
    uint32_t ssrc;
    uint8_t fraction;
    uint32_t highest;
};

// A receiver report (201) or sender report (200) with these blocks; `declared` overrides the
// block count in the header.
std::vector<uint8_t> report(uint8_t type, std::initializer_list<Block> blocks, int declared = -1) {
    std::vector<uint8_t> out;
    const int count = declared >= 0 ? declared : static_cast<int>(blocks.size());
    // Version 2 in the top two bits, no padding, and the block count in the low five bits, so a
    // count must stay below 32.
    out.push_back(static_cast<uint8_t>(0x80 | count));
    out.push_back(type);
    put16(out, 0);  // length, below
    put32(out, kReceiver);
    if (type == kRtcpSenderReport) out.insert(out.end(), 20, 0);  // NTP and RTP time, counts
    for (const Block& b : blocks) put_block(out, b.ssrc, b.fraction, b.highest);
    // RTCP gives the length in 32-bit words less one. A receiver report with one block has 8 + 24
    // = 32 bytes and gets 7. It follows the bytes really written, so an overridden count disagrees
    // with it.
    const size_t words = out.size() / 4 - 1;
    out[2] = static_cast<uint8_t>(words >> 8);
    out[3] = static_cast<uint8_t>(words);
    return out;
}

// Source description with one CNAME, as compound packets carry after the report.
std::vector<uint8_t> sdes() {
    // Sixteen bytes, hence length 3. The zeros after "abc" end the item list and pad it to a full
    // word, so that whatever is joined on starts where the length says.
    return {0x81, 202, 0x00, 0x03, 0xCA, 0xFE, 0xF0, 0x0D, 0x01, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x00};
}

// A picture loss indication (reduced-size RTCP may send one alone).
std::vector<uint8_t> pli() {
    // The low bits of the first byte hold the feedback format here, 1 for picture loss, where a
    // report has its block count.
    std::vector<uint8_t> out = {0x81, kRtcpPayloadFeedback, 0x00, 0x02};
    put32(out, kReceiver);
    put32(out, kVideo);
    return out;
}

// Packets of a compound lie back to back with nothing between them; the length field of each is
// the only way to find the next.
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Besides well-formed compounds, the table sets what damaged ones give. Blocks are bounded by the
// packet's length as well as by the count: three declared with room for one give one. Bytes that
// make no packet end the reading, but blocks found before them are kept.
TEST(RtcpReports, ReadsEveryBlockOfSenderAndReceiverReportsInACompoundPacket) {
    struct Case {
        const char* name;
        std::vector<uint8_t> compound;
        std::vector<Block> want;
    };
    std::vector<uint8_t> cut = report(kRtcpReceiverReport, {{kVideo, 64, 1000}});
    // The length field still promises the four bytes removed here, so the packet reaches past the
    // end of the data and none of it may be read.
    cut.resize(cut.size() - 4);
    std::vector<uint8_t> version1 = report(kRtcpReceiverReport, {{kVideo, 64, 1000}});
    // Replaces the two version bits and leaves the count alone: 0x81 becomes 0x41.
    version1[0] = static_cast<uint8_t>((version1[0] & 0x3f) | 0x40);
    const Case cases[] = {
        {"receiver report, one block", report(kRtcpReceiverReport, {{kVideo, 64, 1000}}), {{kVideo, 64, 1000}}},
        {"sender report, two blocks",
         report(kRtcpSenderReport, {{kVideo, 0, 70000}, {kAudio, 255, 12}}),
         {{kVideo, 0, 70000}, {kAudio, 255, 12}}},
        {"compound: report, description, feedback, report",
         join({report(kRtcpReceiverReport, {{kVideo, 10, 5}}), sdes(), pli(),
               report(kRtcpReceiverReport, {{kAudio, 20, 6}})}),
         {{kVideo, 10, 5}, {kAudio, 20, 6}}},
        {"a report without blocks", report(kRtcpReceiverReport, {}), {}},
        {"reduced size: feedback alone", pli(), {}},
        {"a count beyond the packet's length", report(kRtcpReceiverReport, {{kVideo, 1, 2}}, 3), {{kVideo, 1, 2}}},
        {"a packet cut off: nothing read from it", cut, {}},
        {"not version 2", version1, {}},
        {"garbage after a good packet",
         join({report(kRtcpReceiverReport, {{kVideo, 3, 4}}), {0x00, 0x01, 0x02}}),
         {{kVideo, 3, 4}}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        const std::vector<ReportBlock> got = reception_reports(c.compound);
        // Sizes must agree before the loop indexes both vectors.
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].ssrc, c.want[i].ssrc) << c.name << " block " << i;
            EXPECT_EQ(got[i].fraction_lost, c.want[i].fraction) << c.name << " block " << i;
            EXPECT_EQ(got[i].highest_seq, c.want[i].highest) << c.name << " block " << i;
            EXPECT_EQ(got[i].last_sr, c.want[i].highest ^ 0x5A5A5A5A) << c.name << " block " << i;
            // The delay is in units of 1/65536 second, so 0x00010000 is one second; a fraction of
            // 64 makes it 0x00010040.
            EXPECT_EQ(got[i].delay_since_last_sr, 0x00010000u + c.want[i].fraction) << c.name << " block " << i;
        }
    }
}

// A receiver quotes only the middle 32 bits of the NTP time in its report blocks, so that is the
// form in which sent reports are remembered. From seconds 0x83AA7E80 and fraction 0x40000000 the
// middle is 7E80 followed by 4000.
TEST(RtcpReports, OurSenderReportsGiveTheTimeAReceiverQuotesBack) {
    // No report blocks follow, so the packet is 28 bytes long: seven words, length 6.
    std::vector<uint8_t> sr = {0x80, kRtcpSenderReport, 0x00, 0x06};
    put32(sr, kVideo);
    put32(sr, 0x83AA7E80);  // NTP seconds
    put32(sr, 0x40000000);  // NTP fraction: a quarter second
    put32(sr, 90000);       // RTP time
    put32(sr, 10);          // packets
    put32(sr, 12000);       // octets
    std::vector<uint8_t> cut = sr;
    // Ends after the RTP time. The NTP time is still complete, yet a report shorter than its
    // length field must not be used.
    cut.resize(20);
    struct Case {
        const char* name;
        std::vector<uint8_t> compound;
        size_t reports;
    };
    const Case cases[] = {
        {"a sender report with its description", join({sr, sdes()}), 1},
        {"two", join({sr, sr}), 2},
        {"receiver reports are not ours", report(kRtcpReceiverReport, {{kVideo, 1, 2}}), 0},
        {"a report cut off", cut, 0},
    };
    for (const auto& c : cases) {
        const std::vector<SentReport> got = sender_reports(c.compound);
        ASSERT_EQ(got.size(), c.reports) << c.name;
        for (const SentReport& r : got) {
            EXPECT_EQ(r.ssrc, kVideo) << c.name;
            EXPECT_EQ(r.ntp_middle, 0x7E804000u) << c.name << ": the low half of the seconds, the high of the fraction";
        }
    }
}

TEST(RtcpFeedback, ReceiverEstimateReadsRembAndNothingElse) {
    // "REMB", one SSRC, exponent and mantissa, the SSRC.
    auto remb = [](uint8_t exponent, uint32_t mantissa) {
        std::vector<uint8_t> fci = {'R', 'E', 'M', 'B', 1};
        // Six bits of exponent, then the top two of the mantissa's 18 bits. For exponent 4 and
        // mantissa 250000 (0x3D090) the byte is 0x13 and D0 90 follows.
        fci.push_back(static_cast<uint8_t>((exponent << 2) | (mantissa >> 16)));
        put16(fci, mantissa & 0xffff);
        put32(fci, kVideo);
        return fci;
    };
    // The estimate is mantissa shifted left by exponent: 250000 << 4 is 4,000,000 bit/s.
    const std::vector<uint8_t> four_mbit = remb(4, 250000);
    const std::vector<uint8_t> largest_mantissa = remb(0, 0x3FFFF);
    // Same packet type and format as REMB, so only the four letters at the front tell them apart.
    const std::vector<uint8_t> not_remb = {'R', 'E', 'M', 'X', 1, 0, 0, 1};
    // The letters are right, but the data ends inside the word with exponent and mantissa.
    const std::vector<uint8_t> short_fci = {'R', 'E', 'M', 'B', 1, 0};
    struct Case {
        const char* name;
        FeedbackPacket packet;
        std::optional<uint64_t> want;
    };
    const Case cases[] = {
        {"4 Mbit/s", {kRtcpPayloadFeedback, kFeedbackApplication, kReceiver, 0, four_mbit}, 4'000'000},
        {"all 18 mantissa bits", {kRtcpPayloadFeedback, kFeedbackApplication, kReceiver, 0, largest_mantissa}, 0x3FFFF},
        {"another application's feedback", {kRtcpPayloadFeedback, kFeedbackApplication, kReceiver, 0, not_remb}, {}},
        {"cut short", {kRtcpPayloadFeedback, kFeedbackApplication, kReceiver, 0, short_fci}, {}},
        {"a picture loss indication", {kRtcpPayloadFeedback, kFeedbackPictureLoss, kReceiver, kVideo, four_mbit}, {}},
        {"transport feedback", {kRtcpTransportFeedback, kFeedbackApplication, kReceiver, 0, four_mbit}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(receiver_estimate_bps(c.packet), c.want) << c.name;
}

TEST(RtcpFeedback, TransportFeedbackGivesEachPacketsArrivalAcrossEveryKindOfChunk) {
    // Base 65534 (the numbers wrap), 9 packets, reference time 16 x 64 ms, feedback count 7; a run of
    // two small deltas, then a vector of seven two-bit symbols: large (negative), lost, small,
    // large, lost, lost, small. Then the deltas in 250 us.
    std::vector<uint8_t> two_kinds = {0xFF, 0xFE, 0x00, 0x09, 0x00, 0x00, 0x10, 0x07};
    // A run chunk: top bit 0, the symbol in the next two bits (1, a small delta), the run length
    // in the low 13 (2).
    put16(two_kinds, 0x2002);
    // The top two bits choose a vector of two-bit symbols, seven of them from bit 13 down: 2, 0,
    // 1, 2, 0, 0, 1. Zero is lost, 1 has a one-byte delta, 2 a signed two-byte delta.
    put16(two_kinds, 0xC000 | (2 << 12) | (1 << 8) | (2 << 6) | 1);
    // Each delta counts from the previous received packet, and lost ones have none. 4 and 8 give
    // 1000 and 3000 us after the reference, FFFC is -4 and steps back to 2000, 0x28 gives 12000,
    // 0x0190 gives 112000, and the final 0 repeats that time.
    for (uint8_t b : {0x04, 0x08, 0xFF, 0xFC, 0x28, 0x01, 0x90, 0x00}) two_kinds.push_back(b);
    // Base 10, 3 packets, reference time 0: a vector of one-bit symbols, received, lost, received.
    const std::vector<uint8_t> one_bit = {0x00, 0x0A, 0x00, 0x03, 0, 0, 0, 0, 0xA8, 0x00, 0x01, 0x02};
    // The reference time in microseconds, 1,024,000; the first delta is added to it.
    const int64_t ref = 16 * 64'000;
    using P = TransportPacketStatus;
    struct Case {
        const char* name;
        FeedbackPacket packet;
        std::vector<P> want;
    };
    // Keeps the eight-byte header and the run chunk, which covers two of the nine packets
    // announced.
    std::vector<uint8_t> short_of_a_chunk(two_kinds.begin(), two_kinds.begin() + 10);
    // Only the last delta is missing, but the result must be empty, not the eight packets that
    // could be worked out.
    std::vector<uint8_t> short_of_a_delta(two_kinds.begin(), two_kinds.end() - 1);
    // The chunk 0x6001 is a run of one with symbol 3, which has no defined delta size, so the
    // bytes after it can't be assigned.
    const std::vector<uint8_t> reserved_symbol = {0, 1, 0, 1, 0, 0, 0, 0, 0x60, 0x01, 0x04, 0};
    const Case cases[] = {
        {"run and two-bit vector",
         {kRtcpTransportFeedback, kFeedbackTransportWide, kReceiver, kVideo, two_kinds},
         {{65534, true, ref + 1000},
          {65535, true, ref + 3000},
          {0, true, ref + 2000},
          {1, false, 0},
          {2, true, ref + 12000},
          {3, true, ref + 112000},
          {4, false, 0},
          {5, false, 0},
          {6, true, ref + 112000}}},
        {"one-bit vector",
         {kRtcpTransportFeedback, kFeedbackTransportWide, kReceiver, kVideo, one_bit},
         {{10, true, 250}, {11, false, 0}, {12, true, 750}}},
        {"chunks cut short", {kRtcpTransportFeedback, kFeedbackTransportWide, kReceiver, kVideo, short_of_a_chunk}, {}},
        {"deltas cut short", {kRtcpTransportFeedback, kFeedbackTransportWide, kReceiver, kVideo, short_of_a_delta}, {}},
        {"the reserved symbol",
         {kRtcpTransportFeedback, kFeedbackTransportWide, kReceiver, kVideo, reserved_symbol},
         {}},
        {"a NACK", {kRtcpTransportFeedback, kFeedbackGenericNack, kReceiver, kVideo, two_kinds}, {}},
        {"a REMB", {kRtcpPayloadFeedback, kFeedbackApplication, kReceiver, 0, two_kinds}, {}},
    };
    for (const auto& c : cases) {
        // The NACK and REMB cases carry the same bytes as the first case, so their empty results
        // come from the type and format alone.
        const std::vector<P> got = transport_feedback(c.packet);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].seq, c.want[i].seq) << c.name << " #" << i;
            EXPECT_EQ(got[i].received, c.want[i].received) << c.name << " #" << i;
            EXPECT_EQ(got[i].arrival_us, c.want[i].arrival_us) << c.name << " #" << i;
        }
    }
}

}  // namespace
}  // namespace orvel::rtc
