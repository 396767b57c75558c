// The receiver's RTCP is the peer's to write: every reader must take any bytes, and what the
// transport-wide feedback reader gives must hang together (all of the packet or nothing, numbers
// in a row from the base, no arrival for a packet that did not arrive).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "webrtc_pub/rtc/rtcp.h"

using namespace orvel::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> all(data, size);
    (void)reception_reports(all);
    (void)sender_reports(all);
    if (size < 2) return 0;
    // The first byte picks the kind of feedback (the common case most often), the second the
    // media SSRC's low byte; the rest is the FCI.
    const bool transport = (data[0] & 1) != 0;
    FeedbackPacket fb{transport ? kRtcpTransportFeedback : kRtcpPayloadFeedback,
                      static_cast<uint8_t>((data[0] & 2) ? kFeedbackTransportWide : (data[0] >> 2) & 0x1f), 1, data[1],
                      all.subspan(2)};
    (void)nack_requests(fb, data[1]);
    (void)keyframe_request(fb, data[1]);
    (void)receiver_estimate_bps(fb);
    const auto packets = transport_feedback(fb);
    if (packets.empty()) return 0;
    const std::span<const uint8_t> fci = fb.fci;
    if (fci.size() < 8) std::abort();
    const uint16_t base = static_cast<uint16_t>((fci[0] << 8) | fci[1]);
    const size_t count = static_cast<size_t>((fci[2] << 8) | fci[3]);
    if (packets.size() != count) std::abort();
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].seq != static_cast<uint16_t>(base + i)) std::abort();
        if (!packets[i].received && packets[i].arrival_us != 0) std::abort();
    }
    return 0;
}
