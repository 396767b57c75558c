/*
 * Turns one H.264 access unit into RTP packets in two passes: the first finds the NAL units and
 * counts the packets they need, the second writes them. The count comes first because it sizes the
 * batch and tells which packet gets the marker. The NAL list holds views into the caller's buffer,
 * which must stay valid through the call.
 */
#include "webrtc_pub/rtp_payloader.h"

#include <algorithm>
#include <cstring>

namespace orvel::webrtc_pub {

namespace {

constexpr uint8_t kNalTypeMask = 0x1F;
constexpr uint8_t kNalAud = 9;
constexpr uint8_t kNalFiller = 12;
constexpr uint8_t kFuA = 28;
constexpr size_t kFuHeaderSize = 2;

void push_nal(std::span<const uint8_t> nal, std::vector<std::span<const uint8_t>>& nals) {
    // Trailing zero bytes are the leading zero of a 4-byte start code (or trailing_zero_8bits).
    size_t len = nal.size();
    while (len > 0 && nal[len - 1] == 0) --len;
    if (len > 0) nals.push_back(nal.first(len));
}

}  // namespace

void split_annexb(std::span<const uint8_t> data, std::vector<std::span<const uint8_t>>& nals) {
    nals.clear();
    const size_t n = data.size();
    size_t nal_begin = 0;
    size_t i = 0;
    while (i + 3 <= n) {
        // Skip quickly: a start code needs data[i+2] == 1 and two zeros before it.
        if (data[i + 2] > 1) {
            // A start code beginning at i, i+1 or i+2 would contain this byte, which would then be
            // 0 or 1, so all three positions are ruled out.
            i += 3;
            continue;
        }
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // With 00 00 00 01 the match comes at the second zero; the first falls to the unit
            // before and is trimmed there.
            push_nal(data.subspan(nal_begin, i - nal_begin), nals);
            i += 3;
            nal_begin = i;
            continue;
        }
        ++i;
    }
    push_nal(data.subspan(nal_begin), nals);
}

Status H264Payloader::packetize(std::span<const uint8_t> annexb, uint32_t timestamp, SequenceCounter& seq,
                                PacketBatch& batch) {
    batch.clear();
    split_annexb(annexb, nals_);
    // Delimiters and filler carry nothing a receiver needs over RTP.
    std::erase_if(nals_, [](std::span<const uint8_t> nal) {
        // nal[0] exists because push_nal drops empty units.
        const uint8_t type = nal[0] & kNalTypeMask;
        return type == kNalAud || type == kNalFiller;
    });
    if (nals_.empty()) return Error("access unit holds no NAL unit");
    // Keeps fragment_max, a divisor below, at 1 or more.
    if (max_payload_ <= kFuHeaderSize) return Error("payload size limit too small");

    const size_t fragment_max = max_payload_ - kFuHeaderSize;
    size_t packets = 0;
    for (auto nal : nals_) {
        // Rounds up over size - 1, as fragments leave out the NAL header byte: 3000 bytes at a
        // limit of 1188 give (2999 + 1185) / 1186 = 3 packets.
        packets += nal.size() <= max_payload_ ? 1 : (nal.size() - 1 + fragment_max - 1) / fragment_max;
    }
    batch.reserve(annexb.size() + packets * (kRtpHeaderSize + kFuHeaderSize), packets);

    size_t written = 0;
    for (auto nal : nals_) {
        if (nal.size() <= max_payload_) {
            ++written;
            uint8_t* p = batch.append(kRtpHeaderSize + nal.size());
            write_rtp_header(p, seq.next(), timestamp, written == packets);
            std::memcpy(p + kRtpHeaderSize, nal.data(), nal.size());
            continue;
        }
        const uint8_t header = nal[0];
        // Header 0x65 gives indicator 0x7C and FU headers 0x85, 0x05 and 0x45 for first, middle
        // and last. A unit split here fills at least two fragments, so one packet never carries
        // both start and end bits.
        const uint8_t indicator = static_cast<uint8_t>((header & 0xE0) | kFuA);
        auto rest = nal.subspan(1);
        bool first = true;
        while (!rest.empty()) {
            const size_t take = std::min(rest.size(), fragment_max);
            const bool last = take == rest.size();
            ++written;
            uint8_t* p = batch.append(kRtpHeaderSize + kFuHeaderSize + take);
            write_rtp_header(p, seq.next(), timestamp, written == packets);
            p[kRtpHeaderSize] = indicator;
            p[kRtpHeaderSize + 1] =
                static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (header & kNalTypeMask));
            std::memcpy(p + kRtpHeaderSize + kFuHeaderSize, rest.data(), take);
            rest = rest.subspan(take);
            first = false;
        }
    }
    return {};
}

}  // namespace orvel::webrtc_pub
