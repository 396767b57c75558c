/*
 * Turns the receiver's reports into one send rate that other threads read without the lock.
 * on_sent and on_sender_report_sent leave a record of what went out and when; on_report_block and
 * on_transport_feedback match the receiver's answers against those records and pass round trips,
 * losses and arrivals to estimate_. Each result goes through publish, which stores the rate and
 * queue delay in atomics. The records, meters and estimate share mu_, and the private helpers
 * expect it to be held already. starts_keyframe stands apart and only reads packet bytes.
 */
#include "webrtc_pub/rtc/send_control.h"

#include <algorithm>
#include <limits>

#include "core/log.h"

namespace orvel::rtc {

namespace {
// A feedback about a packet older than this is about another packet of the same number.
constexpr uint64_t kSentPacketMemoryNs = 5'000'000'000ULL;
// The arrivals that tell the bottleneck's rate: the last quarter of a second of them (a queue that
// just began fills less than that), and at least 50 ms.
constexpr int64_t kArrivalSpanUs = 250'000;
constexpr int64_t kMinArrivalSpanUs = 50'000;
}  // namespace

bool starts_keyframe(std::span<const uint8_t> packet) {
    // The fixed RTP header takes 12 bytes, so a shorter packet has no payload byte to look at.
    if (packet.size() < 13) return false;
    size_t header = 12 + 4 * static_cast<size_t>(packet[0] & 0x0f);
    // The extension's length field counts 32-bit words after its own four bytes: with no CSRC
    // entries and a length of 1, the payload starts at 12 + 4 + 4 = 20.
    if (packet[0] & 0x10) {  // header extension
        if (packet.size() < header + 4) return false;
        header += 4 + 4 * static_cast<size_t>((packet[header + 2] << 8) | packet[header + 3]);
    }
    if (packet.size() <= header) return false;
    const uint8_t* p = packet.data() + header;
    const size_t n = packet.size() - header;
    // IDR slice, SPS and PPS. An FU-A's second byte keeps the type in the same low five bits, so
    // this serves for it too.
    auto key_type = [](uint8_t nal) {
        const int t = nal & 0x1f;
        return t == 5 || t == 7 || t == 8;
    };
    switch (p[0] & 0x1f) {
        case 24:  // STAP-A: [size][nal]...
            for (size_t off = 1; off + 2 < n;) {
                const size_t size = static_cast<size_t>((p[off] << 8) | p[off + 1]);
                // An empty or overlong size ends the scan, which keeps every read inside the
                // packet. A size of 10 at offset 1 moves on to offset 13.
                if (size == 0 || off + 2 + size > n) break;
                if (key_type(p[off + 2])) return true;
                off += 2 + size;
            }
            return false;
        case 28:  // FU-A: the first fragment carries the start bit
            return n >= 2 && (p[1] & 0x80) && key_type(p[1]);
        default: return key_type(p[0]);
    }
}

void SendControl::add_stream(uint32_t ssrc) {
    std::lock_guard lock(mu_);
    streams_.push_back({ssrc});
}

void SendControl::on_sender_report_sent(const SentReport& report, uint64_t now) {
    std::lock_guard lock(mu_);
    if (std::none_of(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.ssrc == report.ssrc; })) return;
    sent_reports_[next_sent_report_] = {report.ntp_middle, now};
    next_sent_report_ = (next_sent_report_ + 1) % kSentReports;
}

void SendControl::on_report_block(const ReportBlock& block, uint64_t now, uint64_t connected_at_ns) {
    const bool settled = connected_at_ns != 0 && now - connected_at_ns >= kSettleAfterConnectNs;
    std::lock_guard lock(mu_);
    auto it = std::find_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.ssrc == block.ssrc; });
    if (it == streams_.end()) return;
    if (block.last_sr != 0 && settled) {
        for (SentAt& sent : sent_reports_) {
            // A zero time marks a slot not yet filled; without this test a quoted value of 0 could
            // match it.
            if (sent.at == 0 || sent.ntp_middle != block.last_sr) continue;
            if (sent.counted) break;
            sent.counted = true;
            // The receiver held our report for delay_since_last_sr (1/65536 s) before answering.
            const uint64_t held = (uint64_t{block.delay_since_last_sr} * 1'000'000'000ULL) >> 16;
            // The times are unsigned, so a hold longer than the time since sending would wrap to a
            // huge round trip. With a delay of 32768 (0.5 s) and an answer 540 ms after our report
            // left, the round trip is 40 ms.
            if (now > sent.at + held) {
                estimate_.on_round_trip(now, now - sent.at - held, meter_.bps(now));
                publish(now);
            }
            break;
        }
    }
    const bool first = !it->reported;
    // Unsigned subtraction stays right across a wrap. A number that goes back, say from 1000 to
    // 990, becomes a huge count, which the upper bound below rejects.
    const uint32_t expected = block.highest_seq - it->highest_seq;
    it->reported = true;
    it->highest_seq = block.highest_seq;
    if (!settled || first || expected == 0 || expected > 1u << 15) return;
    // The loss is in 256ths: 200 expected packets with fraction_lost 64 count as 150 received.
    const auto received = static_cast<uint32_t>(expected * (1.0 - block.fraction_lost / 256.0));
    update(expected, received, now);
}

uint16_t SendControl::on_sent(MediaKind kind, size_t bytes, uint64_t now) {
    std::lock_guard lock(mu_);
    meter_.on_sent(bytes, now);
    if (kind == MediaKind::Audio) audio_.on_sent(bytes, now);
    const uint16_t seq = next_seq_++;
    // Numbers 8192 apart share a slot, so 8195 overwrites 3. The full number is kept beside the
    // time so that feedback about the older packet is not credited to the newer one.
    sent_packets_[seq % kSentPackets] = {now, static_cast<uint32_t>(bytes), seq, false};
    return seq;
}

void SendControl::on_transport_feedback(std::span<const TransportPacketStatus> packets, uint64_t now) {
    std::lock_guard lock(mu_);
    double shortest_trip_ms = std::numeric_limits<double>::infinity();
    Arrivals arrived{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), 0, 0};
    for (const TransportPacketStatus& p : packets) {
        if (!p.received) continue;
        SentPacket& sent = sent_packets_[p.seq % kSentPackets];
        // A number not sent lately (or one that wrapped since): nothing known about it.
        if (sent.at == 0 || sent.seq != p.seq || sent.heard || now - sent.at > kSentPacketMemoryNs) continue;
        sent.heard = true;
        arrived.bytes += sent.bytes;
        if (p.arrival_us < arrived.first_us) {
            arrived.first_us = p.arrival_us;
            arrived.first_bytes = sent.bytes;
        }
        arrived.last_us = std::max(arrived.last_us, p.arrival_us);
        // The two times come from different clocks, so this figure holds an unknown offset and may
        // be negative. Only its difference from the lowest recent trip means anything, and the
        // estimate takes that difference.
        const double trip_ms = static_cast<double>(p.arrival_us) / 1e3 - static_cast<double>(sent.at) / 1e6;
        shortest_trip_ms = std::min(shortest_trip_ms, trip_ms);
    }
    // Feedback with nothing newly heard does not count as a sign of life for the estimate, and the
    // infinite starting value of the shortest trip never reaches it.
    if (arrived.bytes == 0) return;
    arrivals_[next_arrivals_ % kArrivalFeedbacks] = arrived;
    ++next_arrivals_;
    estimate_.on_transport_feedback(now, shortest_trip_ms, arrival_bps(), meter_.bps(now));
    publish(now);
}

// Walks back from the newest feedback and stops at the first that reaches too far back or ends
// later than the newest. If 101,200 bytes arrived over 200 ms and the first packet had 1,200, the
// result is 100,000 × 8 / 0.2 s = 4 Mbit/s. A span under 50 ms gives 0, which the estimate takes
// as no known capacity.
double SendControl::arrival_bps() const {
    // The latest feedbacks that cover about half a second of arrivals.
    const size_t have = std::min(next_arrivals_, kArrivalFeedbacks);
    if (have == 0) return 0;
    const Arrivals& latest = arrivals_[(next_arrivals_ - 1) % kArrivalFeedbacks];
    int64_t first_us = latest.first_us;
    uint64_t bytes = 0;
    uint64_t first_bytes = latest.first_bytes;
    for (size_t i = 0; i < have; ++i) {
        const Arrivals& a = arrivals_[(next_arrivals_ - 1 - i) % kArrivalFeedbacks];
        if (a.last_us > latest.last_us || latest.last_us - a.first_us > kArrivalSpanUs) break;
        bytes += a.bytes;
        if (a.first_us <= first_us) {
            first_us = a.first_us;
            first_bytes = a.first_bytes;
        }
    }
    const int64_t span_us = latest.last_us - first_us;
    if (span_us < kMinArrivalSpanUs) return 0;
    // The first packet arrived at the start of the span, not within it.
    return static_cast<double>(bytes - first_bytes) * 8.0 * 1e6 / static_cast<double>(span_us);
}

double SendControl::video_rate_bps(uint64_t now) {
    const double all = rate_bps_.load(std::memory_order_acquire);
    // At the ceiling the audio is not deducted, and the lock is not taken.
    if (all >= SendRateEstimate::kMaxBps) return all;
    std::lock_guard lock(mu_);
    return std::max(SendRateEstimate::kMinBps, all - audio_.bps(now));
}

void SendControl::update(uint32_t sent, uint32_t received, uint64_t now) {
    estimate_.on_feedback(now, sent, received, meter_.bps(now));
    publish(now);
}

void SendControl::on_receiver_estimate(double bps, uint64_t now) {
    std::lock_guard lock(mu_);
    const double limit = std::clamp(bps, SendRateEstimate::kMinBps, SendRateEstimate::kMaxBps);
    // Compared after clamping, so differing requests beyond the same bound count as unchanged.
    if (limit == receiver_limit_bps_) return;
    receiver_limit_bps_ = limit;
    if (now - remb_logged_ns_ >= 5'000'000'000ULL) {
        remb_logged_ns_ = now;
        log::debug(log::target::rtc, "the receiver asks for at most {:.0f} kbit/s (REMB)", limit / 1000);
    }
    publish(now);
}

// Needs mu_ held, which makes this the one writer at a time. The receiver's limit is weighed anew
// on each call, so once feedback lapses it stops applying at the next publish, not at the moment
// of the lapse.
void SendControl::publish(uint64_t now) {
    const double before = rate_bps_.load(std::memory_order_relaxed);
    const double after = estimate_.hears_transport_feedback(now)
                             ? std::min(estimate_.bitrate_bps(), receiver_limit_bps_)
                             : estimate_.bitrate_bps();
    rate_bps_.store(after, std::memory_order_release);
    queue_ms_.store(estimate_.queue_delay_ms(), std::memory_order_release);
    // Every cut (they are rare, and each one is worth knowing about when a stream's rate puzzles),
    // and the climb once a second.
    const bool cut = after < before;
    if (after != before && after < 50e6 && (cut || now - last_logged_ns_ > 1'000'000'000ULL)) {
        last_logged_ns_ = now;
        log::debug(log::target::rtc,
                   "send rate: {:.0f} kbit/s allowed{}, {:.0f} kbit/s sent, {:.0f} kbit/s arrived, {:.0f} % lost, "
                   "queue {:.0f} ms, round trip {:.0f} ms",
                   after / 1000, cut ? " (cut)" : "", meter_.bps(now) / 1000, arrival_bps() / 1000,
                   estimate_.last_loss() * 100, estimate_.queue_delay_ms(), estimate_.round_trip_ms());
    }
}

}  // namespace orvel::rtc
