// The tasks that move one session's media from capture to the network, and the stats/IDR task
// that watches them. Each runs on a thread of its own and ends by itself: at the top of a turn once
// the session's done flag is set, or when its input ends. Waits are bounded (100 ms), so a task
// notices the done flag within that time even when its input is silent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "capture/capture.h"
#include "core/channel.h"
#include "core/events.h"
#include "encoder/opus_encoder.h"
#include "webrtc_pub/health.h"
#include "webrtc_pub/packet_batch.h"
#include "webrtc_pub/rtc/peer_connection.h"
#include "webrtc_pub/stream_counters.h"

namespace orvel::webrtc_pub {

// The session's end flag: set by a stop or by the first fatal error.
using DoneFlag = std::shared_ptr<std::atomic<bool>>;

using BatchPtr = std::unique_ptr<PacketBatch>;

// Capacity of the batch channel between the video drain and the video sender.
inline constexpr size_t kBatchChannelCapacity = 8;
// How long a task waits for input before it looks at the done flag again.
inline constexpr std::chrono::milliseconds kTaskPoll{100};
// The gap counted for the first unit and for a unit whose timestamp did not increase.
inline constexpr uint64_t kNominalFrameGapUs = 16666;

// Units -> RTP packet batches. Spent batches come back from the sender through `spare` to be
// refilled, so in steady state no unit allocates.
void run_video_drain(DoneFlag done, std::shared_ptr<EventSink> app, Receiver<EncodedVideoUnit> video,
                     std::optional<EncodedVideoUnit> first, std::shared_ptr<StreamCounters> counters,
                     Sender<BatchPtr> batches, Receiver<BatchPtr> spare);

// Batches -> the video track, one packet after the other; each batch goes back through `spare`.
void run_video_sender(DoneFlag done, std::shared_ptr<EventSink> app, Receiver<BatchPtr> batches,
                      std::shared_ptr<rtc::Track> track, std::shared_ptr<StreamCounters> counters,
                      Sender<BatchPtr> spare);

// PCM -> Opus -> the audio track, inline: audio has no queue of its own.
void run_audio_drain(DoneFlag done, std::shared_ptr<EventSink> app, Receiver<PcmPacket> audio,
                     std::optional<PcmPacket> first, std::unique_ptr<OpusAudioEncoder> encoder,
                     std::shared_ptr<rtc::Track> track, std::shared_ptr<StreamCounters> counters);

// Picture-loss and full-intra requests of the receiver -> keyframe requests to the video thread.
void run_rtcp_reader(DoneFlag done, std::shared_ptr<rtc::Track> video_track, std::shared_ptr<CaptureControl> capture);

// One second of the stats/IDR task: the statistics line, the warnings, the no-frames error.
class HealthMonitor {
public:
    HealthMonitor(DoneFlag done, std::shared_ptr<EventSink> app) : done_(std::move(done)), app_(std::move(app)) {}
    // `rate`: what an adapting stream runs at this second (its line follows the statistics line,
    // and its frame rate and floor go into the health rules); nothing for one that does not adapt.
    void on_second(const CounterSnapshot& second, const std::optional<RateSecond>& rate = std::nullopt);

private:
    DoneFlag done_;
    std::shared_ptr<EventSink> app_;
    HealthState health_;
    uint32_t seconds_without_frames_ = 0;
};

// One step of adapting the stream to the path (the session's, see publisher_session.cpp): sets
// the new rates and says what the stream runs at; nothing while there is no estimate yet.
using RateStep = std::function<std::optional<RateSecond>()>;

// Adapts the stream with `rate` (when given) ten times a second (the first step at once), and once
// a period (the first a period after the start) takes the counters and hands them with what the
// stream then runs at to a HealthMonitor.
void run_stats_task(DoneFlag done, std::shared_ptr<EventSink> app, std::shared_ptr<StreamCounters> counters,
                    std::chrono::milliseconds period = std::chrono::seconds(1), RateStep rate = {});

}  // namespace orvel::webrtc_pub
