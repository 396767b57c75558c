// What the receiver's RTCP asks of the sender, read from the packets' bytes: resends (generic
// NACK, RFC 4585), keyframes (picture loss indication, RFC 4585; full intra request, RFC 5104),
// how much of each stream arrived and when our last sender report reached the receiver (the report
// blocks of sender and receiver reports, RFC 3550), and the receiver's own estimate of the rate it
// can take (REMB, the application-layer feedback that browsers send), and when each of our packets
// arrived (transport-wide congestion control feedback, draft-holmer-rmcat-transport-wide-cc-
// extensions-01).
//
// The RTP session parses the feedback packets' common header and hands over the fields below with
// the feedback control information (FCI) as bytes; reports come as whole compound packets.
//
//   FeedbackPacket fb{type, format, sender_ssrc, media_ssrc, fci_bytes};
//   if (auto lost = nack_requests(fb, video_ssrc); !lost.empty()) resend(lost);
//   if (auto request = keyframe_request(fb, video_ssrc)) deliver(*request);
//   for (const ReportBlock& b : reception_reports(compound)) account(b);
//   if (auto bps = receiver_estimate_bps(fb)) follow(*bps);
//   for (const TransportPacketStatus& p : transport_feedback(fb)) account(p);
//   for (const SentReport& r : sender_reports(our_compound)) remember(r);  // for the round trip
//
// Pure functions; any thread. Malformed input never fails: what cannot be read is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "webrtc_pub/rtc/peer_connection.h"

namespace orvel::rtc {

// RTCP packet types.
inline constexpr uint8_t kRtcpSenderReport = 200;
inline constexpr uint8_t kRtcpReceiverReport = 201;
inline constexpr uint8_t kRtcpTransportFeedback = 205;  // RTPFB
inline constexpr uint8_t kRtcpPayloadFeedback = 206;    // PSFB
// Feedback formats (the FMT field) within those two types.
inline constexpr uint8_t kFeedbackGenericNack = 1;     // RTPFB
inline constexpr uint8_t kFeedbackTransportWide = 15;  // RTPFB: transport-wide congestion control
inline constexpr uint8_t kFeedbackPictureLoss = 1;     // PSFB
inline constexpr uint8_t kFeedbackFullIntra = 4;       // PSFB
inline constexpr uint8_t kFeedbackApplication = 15;    // PSFB: REMB is one

// One feedback packet, its common header already read.
struct FeedbackPacket {
    uint8_t type = 0;    // kRtcpTransportFeedback or kRtcpPayloadFeedback (others ask nothing)
    uint8_t format = 0;  // FMT
    uint32_t sender_ssrc = 0;
    uint32_t media_ssrc = 0;
    std::span<const uint8_t> fci;
};

// The sequence numbers a generic NACK about `video_ssrc` asks to be sent again, in the order of
// its entries: each entry's packet id, then those its bitmask of the 16 following ones names.
// Empty for every other packet (and for a NACK about another stream).
std::vector<uint16_t> nack_requests(const FeedbackPacket& packet, uint32_t video_ssrc);

// The keyframe request a feedback packet makes of the video stream `video_ssrc`: a picture loss
// indication whose media SSRC is that stream, or a full intra request one of whose entries names
// it (the request then carries it as media SSRC; one request per packet, however many entries
// name it). Nothing for any other packet.
std::optional<RtcpFeedback> keyframe_request(const FeedbackPacket& packet, uint32_t video_ssrc);

// One report block: what a receiver says about one of the streams it receives.
struct ReportBlock {
    uint32_t ssrc = 0;          // the stream reported on
    uint8_t fraction_lost = 0;  // of the packets expected since its previous report, in 1/256
    uint32_t highest_seq = 0;   // extended highest sequence number received
    // The middle 32 bits of the NTP time of the last sender report received about this stream
    // (0: none yet), and the time since, in 1/65536 s: with the time that report left, they give
    // the round trip.
    uint32_t last_sr = 0;
    uint32_t delay_since_last_sr = 0;
};

// The report blocks of every sender and receiver report in a compound RTCP packet, in order.
// Reading stops at a packet header that is not RTCP version 2 or whose length runs past the data;
// blocks beyond their packet's length are left out.
std::vector<ReportBlock> reception_reports(std::span<const uint8_t> compound);

// A sender report as it leaves: whose, and the middle 32 bits of its NTP time (what a report
// block's last_sr quotes back).
struct SentReport {
    uint32_t ssrc = 0;
    uint32_t ntp_middle = 0;
};
// The sender reports in a compound RTCP packet, read as reception_reports reads.
std::vector<SentReport> sender_reports(std::span<const uint8_t> compound);

// The bitrate a REMB packet (PSFB, format 15, whose FCI starts with "REMB") says the receiver can
// take, in bits per second; nothing for any other packet or a malformed one.
std::optional<uint64_t> receiver_estimate_bps(const FeedbackPacket& packet);

// One of our packets, as a transport-wide feedback packet reports it.
struct TransportPacketStatus {
    uint16_t seq = 0;  // its transport-wide sequence number
    bool received = false;
    // When it arrived, in microseconds on the receiver's clock (whose zero is arbitrary: only
    // differences mean anything); 0 when it did not.
    int64_t arrival_us = 0;
};

// The packets a transport-wide feedback packet (RTPFB, format 15) reports on, in the order of their
// sequence numbers from its base on. Empty for every other packet, and for one whose chunks or
// arrival deltas run past its end or use the reserved symbol: half a report would misplace every
// arrival after the fault.
std::vector<TransportPacketStatus> transport_feedback(const FeedbackPacket& packet);

}  // namespace orvel::rtc
