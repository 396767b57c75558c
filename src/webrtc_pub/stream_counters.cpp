/*
 * Drains the per-second counters into a snapshot, one swap at a time, and settles the single epoch
 * both media kinds share.
 */
#include "webrtc_pub/stream_counters.h"

namespace orvel::webrtc_pub {

CounterSnapshot StreamCounters::take_second() {
    CounterSnapshot s;
    s.video_units = video_units.exchange(0);
    s.video_keyframes = video_keyframes.exchange(0);
    s.video_bytes = video_bytes.exchange(0);
    s.video_unit_bytes_max = video_unit_bytes_max.exchange(0);
    s.video_write_us_sum = video_write_us_sum.exchange(0);
    s.video_write_us_max = video_write_us_max.exchange(0);
    // Goes back to the maximum, not 0: atomic_min could never lower a 0.
    s.video_gap_us_min = video_gap_us_min.exchange(kNoGapYet);
    s.video_gap_us_max = video_gap_us_max.exchange(0);
    s.audio_packets = audio_packets.exchange(0);
    s.audio_bytes = audio_bytes.exchange(0);
    s.audio_write_us_sum = audio_write_us_sum.exchange(0);
    s.audio_write_us_max = audio_write_us_max.exchange(0);
    s.audio_gap_us_max = audio_gap_us_max.exchange(0);
    return s;
}

uint64_t StreamCounters::epoch_for(uint64_t timestamp_ns) {
    uint64_t expected = 0;
    // 0 means unset. If two tasks race here, one exchange fails and the load below hands both the
    // winner's timestamp.
    if (media_epoch_ns.load() == 0) media_epoch_ns.compare_exchange_strong(expected, timestamp_ns);
    return media_epoch_ns.load();
}

}  // namespace orvel::webrtc_pub
