#include "webrtc_pub/rtc/rtcp.h"

#include <algorithm>

namespace orvel::rtc {

namespace {

constexpr size_t kNackEntryBytes = 4;     // packet id, bitmask of the 16 following
constexpr size_t kFirEntryBytes = 8;      // SSRC, sequence number, reserved
constexpr size_t kRtcpHeaderBytes = 4;    // V/P/count, type, length in 32-bit words minus one
constexpr size_t kSenderInfoBytes = 24;   // sender SSRC and the 20 bytes of sender information
constexpr size_t kReceiverInfoBytes = 4;  // sender SSRC
constexpr size_t kReportBlockBytes = 24;

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t read32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

std::vector<uint16_t> nack_requests(const FeedbackPacket& packet, uint32_t video_ssrc) {
    std::vector<uint16_t> lost;
    if (packet.type != kRtcpTransportFeedback || packet.format != kFeedbackGenericNack ||
        packet.media_ssrc != video_ssrc) {
        return lost;
    }
    const std::span<const uint8_t> fci = packet.fci;
    for (size_t off = 0; off + kNackEntryBytes <= fci.size(); off += kNackEntryBytes) {
        const uint16_t pid = read16(&fci[off]);
        const uint16_t blp = read16(&fci[off + 2]);
        lost.push_back(pid);
        for (int bit = 0; bit < 16; ++bit) {
            if (blp & (1u << bit)) lost.push_back(static_cast<uint16_t>(pid + bit + 1));
        }
    }
    return lost;
}

std::optional<RtcpFeedback> keyframe_request(const FeedbackPacket& packet, uint32_t video_ssrc) {
    if (packet.type != kRtcpPayloadFeedback) return std::nullopt;
    if (packet.format == kFeedbackPictureLoss) {
        if (packet.media_ssrc != video_ssrc) return std::nullopt;
        return RtcpFeedback{FeedbackKind::PictureLoss, packet.sender_ssrc, packet.media_ssrc};
    }
    if (packet.format == kFeedbackFullIntra) {
        // The media SSRC of a FIR is unused (RFC 5104 §4.3.1.2); its entries name the streams.
        const std::span<const uint8_t> fci = packet.fci;
        for (size_t off = 0; off + kFirEntryBytes <= fci.size(); off += kFirEntryBytes) {
            if (read32(&fci[off]) == video_ssrc) {
                return RtcpFeedback{FeedbackKind::FullIntraRequest, packet.sender_ssrc, video_ssrc};
            }
        }
    }
    return std::nullopt;
}

std::vector<ReportBlock> reception_reports(std::span<const uint8_t> compound) {
    std::vector<ReportBlock> blocks;
    for (size_t off = 0; off + kRtcpHeaderBytes <= compound.size();) {
        const uint8_t* header = &compound[off];
        if ((header[0] >> 6) != 2) break;
        const size_t length = (size_t{read16(header + 2)} + 1) * 4;  // the header included
        if (off + length > compound.size()) break;
        const uint8_t type = header[1];
        if (type == kRtcpSenderReport || type == kRtcpReceiverReport) {
            const size_t count = header[0] & 0x1f;
            size_t at = kRtcpHeaderBytes + (type == kRtcpSenderReport ? kSenderInfoBytes : kReceiverInfoBytes);
            for (size_t i = 0; i < count && at + kReportBlockBytes <= length; ++i, at += kReportBlockBytes) {
                const uint8_t* block = header + at;
                blocks.push_back(
                    ReportBlock{read32(block), block[4], read32(block + 8), read32(block + 16), read32(block + 20)});
            }
        }
        off += length;
    }
    return blocks;
}

std::vector<SentReport> sender_reports(std::span<const uint8_t> compound) {
    std::vector<SentReport> reports;
    for (size_t off = 0; off + kRtcpHeaderBytes <= compound.size();) {
        const uint8_t* header = &compound[off];
        if ((header[0] >> 6) != 2) break;
        const size_t length = (size_t{read16(header + 2)} + 1) * 4;
        if (off + length > compound.size()) break;
        if (header[1] == kRtcpSenderReport && length >= kRtcpHeaderBytes + kSenderInfoBytes) {
            // SSRC, then the NTP time: 32 bits of seconds and 32 of fraction; the middle 32 of the 64.
            const uint32_t ntp_middle = (read32(header + 8) << 16) | (read32(header + 12) >> 16);
            reports.push_back({read32(header + 4), ntp_middle});
        }
        off += length;
    }
    return reports;
}

std::optional<uint64_t> receiver_estimate_bps(const FeedbackPacket& packet) {
    if (packet.type != kRtcpPayloadFeedback || packet.format != kFeedbackApplication) return std::nullopt;
    const std::span<const uint8_t> fci = packet.fci;
    // "REMB", the number of SSRCs, then 6 bits of exponent and 18 of mantissa.
    if (fci.size() < 8 || fci[0] != 'R' || fci[1] != 'E' || fci[2] != 'M' || fci[3] != 'B') return std::nullopt;
    const unsigned exponent = fci[5] >> 2;
    const uint64_t mantissa = (uint64_t{fci[5] & 0x03u} << 16) | (uint64_t{fci[6]} << 8) | fci[7];
    if (exponent > 40) return std::nullopt;  // far beyond any link: a broken packet
    return mantissa << exponent;
}

std::vector<TransportPacketStatus> transport_feedback(const FeedbackPacket& packet) {
    std::vector<TransportPacketStatus> out;
    if (packet.type != kRtcpTransportFeedback || packet.format != kFeedbackTransportWide) return out;
    const std::span<const uint8_t> fci = packet.fci;
    // Base sequence number, packet status count, 24 bits of reference time (in 64 ms) and the
    // feedback packet's own count; then the status chunks and the arrival deltas.
    if (fci.size() < 8) return out;
    const uint16_t base = read16(&fci[0]);
    const size_t count = read16(&fci[2]);
    const int64_t reference_us = int64_t{(uint32_t{fci[4]} << 16) | (uint32_t{fci[5]} << 8) | fci[6]} * 64'000;
    std::vector<uint8_t> symbols;  // 0 not received, 1 small delta, 2 large or negative delta
    symbols.reserve(count);
    size_t off = 8;
    auto push = [&](uint8_t symbol) {
        if (symbols.size() < count) symbols.push_back(symbol);
    };
    while (symbols.size() < count) {
        if (off + 2 > fci.size()) return {};
        const uint16_t chunk = read16(&fci[off]);
        off += 2;
        if ((chunk & 0x8000) == 0) {  // run length: one symbol, up to 8191 times
            const auto symbol = static_cast<uint8_t>((chunk >> 13) & 0x3);
            const size_t run = std::min<size_t>(chunk & 0x1fff, count - symbols.size());
            for (size_t i = 0; i < run; ++i) push(symbol);
        } else if ((chunk & 0x4000) == 0) {  // status vector of 14 one-bit symbols
            for (int i = 13; i >= 0; --i) push(static_cast<uint8_t>((chunk >> i) & 0x1));
        } else {  // status vector of 7 two-bit symbols
            for (int i = 6; i >= 0; --i) push(static_cast<uint8_t>((chunk >> (2 * i)) & 0x3));
        }
    }
    // Each arrival is the previous one's (the reference time's, for the first) plus its delta in
    // 250 us: one unsigned byte for a small delta, two signed bytes for a large or negative one.
    out.reserve(count);
    int64_t arrival_us = reference_us;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t symbol = symbols[i];
        TransportPacketStatus& p = out.emplace_back();
        p.seq = static_cast<uint16_t>(base + i);
        if (symbol == 0) continue;
        if (symbol == 1) {
            if (off + 1 > fci.size()) return {};
            arrival_us += int64_t{fci[off]} * 250;
            off += 1;
        } else if (symbol == 2) {
            if (off + 2 > fci.size()) return {};
            arrival_us += int64_t{static_cast<int16_t>(read16(&fci[off]))} * 250;
            off += 2;
        } else {
            return {};
        }
        p.received = true;
        p.arrival_us = arrival_us;
    }
    return out;
}

}  // namespace orvel::rtc
