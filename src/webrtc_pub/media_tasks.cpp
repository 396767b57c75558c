#include "webrtc_pub/media_tasks.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "webrtc_pub/rtp_packet.h"
#include "webrtc_pub/rtp_payloader.h"

namespace orvel::webrtc_pub {

namespace lt = orvel::log::target;

namespace {

uint64_t elapsed_us(uint64_t since_ns) {
    const uint64_t now = now_ns();
    return now > since_ns ? (now - since_ns) / 1000 : 0;
}

}  // namespace

void run_video_drain(DoneFlag done, std::shared_ptr<EventSink> app, Receiver<EncodedVideoUnit> video,
                     std::optional<EncodedVideoUnit> first, std::shared_ptr<StreamCounters> counters,
                     Sender<BatchPtr> batches, Receiver<BatchPtr> spare) {
    H264Payloader payloader;
    SequenceCounter sequence;
    std::optional<uint64_t> previous_ts;
    BatchPtr unused;  // a batch the payloader could not fill, kept for the next unit
    EncodedVideoUnit unit;

    while (!done->load()) {
        if (first) {
            unit = std::move(*first);
            first.reset();
        } else {
            const RecvStatus status = video.recv_for(kTaskPoll, unit);
            if (status == RecvStatus::Timeout) continue;
            if (status == RecvStatus::Closed) break;
        }
        static const std::vector<uint8_t> kEmpty;
        const std::vector<uint8_t>& data = unit.data ? *unit.data : kEmpty;

        counters->video_units.fetch_add(1, std::memory_order_relaxed);
        if (unit.keyframe) counters->video_keyframes.fetch_add(1, std::memory_order_relaxed);
        counters->video_bytes.fetch_add(data.size(), std::memory_order_relaxed);
        atomic_max(counters->video_unit_bytes_max, data.size());

        const uint64_t gap_us = previous_ts && *previous_ts < unit.timestamp_ns
                                    ? (unit.timestamp_ns - *previous_ts) / 1000
                                    : kNominalFrameGapUs;
        atomic_min(counters->video_gap_us_min, gap_us);
        atomic_max(counters->video_gap_us_max, gap_us);
        previous_ts = unit.timestamp_ns;

        const uint64_t epoch = counters->epoch_for(unit.timestamp_ns);
        const uint32_t rtp_ts = rtp_timestamp(unit.timestamp_ns, epoch, kVideoClockRate);

        BatchPtr batch = std::move(unused);
        if (!batch) {
            if (auto recycled = spare.try_recv()) batch = std::move(*recycled);
        }
        if (!batch) batch = std::make_unique<PacketBatch>();
        if (Status st = payloader.packetize(data, rtp_ts, sequence, *batch); !st.ok()) {
            log::warn(lt::webrtc_pub, "[OrvelStream] h264 payloader failed: {}", st.error().full_text());
            unused = std::move(batch);
            continue;
        }
        batch->capture_timestamp_ns = unit.timestamp_ns;
        unit.data.reset();  // the capture's buffer goes back as soon as it is packetised
        if (!batches.send(std::move(batch))) break;
    }

    log::info(lt::webrtc_pub, "[OrvelStream] video drain task exiting");
    emit_stream_error(*app, *done, kVideoPipelineStopped);  // nothing when the done flag came first
}

void run_video_sender(DoneFlag done, std::shared_ptr<EventSink> app, Receiver<BatchPtr> batches,
                      std::shared_ptr<rtc::Track> track, std::shared_ptr<StreamCounters> counters,
                      Sender<BatchPtr> spare) {
    BatchPtr batch;
    while (!done->load()) {
        const RecvStatus status = batches.recv_for(kTaskPoll, batch);
        if (status == RecvStatus::Timeout) continue;
        if (status == RecvStatus::Closed) break;

        const uint64_t started = now_ns();
        for (size_t i = 0; i < batch->size(); ++i) {
            if (Status st = track->write(batch->packet(i), batch->capture_timestamp_ns); !st.ok()) {
                log::warn(lt::webrtc_pub, "[OrvelStream] video write_rtp failed: {}", st.error().full_text());
                break;
            }
        }
        const uint64_t took_us = elapsed_us(started);
        counters->video_write_us_sum.fetch_add(took_us, std::memory_order_relaxed);
        atomic_max(counters->video_write_us_max, took_us);

        batch->clear();
        spare.send(std::move(batch));  // dropped when the drain is gone
        batch.reset();
    }

    log::info(lt::webrtc_pub, "[OrvelStream] video sender task exiting");
    emit_stream_error(*app, *done, kVideoSendPipelineStopped);
}

void run_audio_drain(DoneFlag done, std::shared_ptr<EventSink> app, Receiver<PcmPacket> audio,
                     std::optional<PcmPacket> first, std::unique_ptr<OpusAudioEncoder> encoder,
                     std::shared_ptr<rtc::Track> track, std::shared_ptr<StreamCounters> counters) {
    SequenceCounter sequence;
    std::vector<EncodedAudioPacket> encoded;
    encoded.reserve(8);
    int32_t opus_bps = 0;  // as created
    std::vector<uint8_t> packet;
    packet.reserve(kRtpHeaderSize + OpusAudioEncoder::kMaxPacketBytes);
    std::optional<uint64_t> previous_take_ns;
    AudioPlayedClock played;
    // A packet decodes to sound fed in this long before its first sample: the reports say when
    // that sound was played.
    const uint64_t encoder_delay_ns = encoder->delay_ns();
    uint64_t frames_sent = 0;
    bool first_write_logged = false;
    PcmPacket pcm;

    while (!done->load()) {
        if (first) {
            pcm = std::move(*first);
            first.reset();
        } else {
            const RecvStatus status = audio.recv_for(kTaskPoll, pcm);
            if (status == RecvStatus::Timeout) continue;
            if (status == RecvStatus::Closed) break;
        }

        const uint64_t taken_ns = now_ns();
        if (previous_take_ns) {
            atomic_max(counters->audio_gap_us_max,
                       taken_ns > *previous_take_ns ? (taken_ns - *previous_take_ns) / 1000 : 0);
        }
        previous_take_ns = taken_ns;

        if (!played.started()) {
            const uint64_t stale_ms = taken_ns > pcm.timestamp_ns ? (taken_ns - pcm.timestamp_ns) / 1'000'000 : 0;
            log::info(lt::webrtc_pub,
                      "[OrvelStream] first audio sample staleness on arrival: {} ms (capture qpc -> our task)",
                      stale_ms);
        }
        played.on_recorded(pcm.timestamp_ns, pcm.samples.size() / 2);
        // Sound still on its way to the speaker is stamped ahead of now; the shared origin of both
        // RTP clocks must not be, or the pictures taken meanwhile would all fall before it.
        const uint64_t epoch = counters->epoch_for(std::min(pcm.timestamp_ns, taken_ns));

        if (const int32_t want = counters->opus_target_bps.load(std::memory_order_relaxed);
            want != 0 && want != opus_bps) {
            if (encoder->set_bitrate(want)) opus_bps = want;
        }
        encoded.clear();
        encoder->encode(pcm.samples, encoded);
        for (const auto& opus : encoded) {
            const size_t size = opus.data ? opus.data->size() : 0;
            counters->audio_packets.fetch_add(1, std::memory_order_relaxed);
            counters->audio_bytes.fetch_add(size, std::memory_order_relaxed);

            const uint32_t rtp_ts = audio_rtp_timestamp(played.first_ns(), frames_sent, epoch);
            const uint64_t media_ns = played.time_of(frames_sent) - encoder_delay_ns;
            frames_sent += kAudioFramesPerPacket;

            packet.resize(kRtpHeaderSize + size);
            write_rtp_header(packet.data(), sequence.next(), rtp_ts, false);
            if (size > 0) std::memcpy(packet.data() + kRtpHeaderSize, opus.data->data(), size);

            if (!first_write_logged) {
                log::info(lt::webrtc_pub, "[OrvelStream] audio first write_rtp dispatched");
                first_write_logged = true;
            }
            const uint64_t started = now_ns();
            if (Status st = track->write(packet, media_ns); !st.ok()) {
                log::warn(lt::webrtc_pub, "[OrvelStream] audio write_rtp failed: {}", st.error().full_text());
            }
            const uint64_t took_us = elapsed_us(started);
            counters->audio_write_us_sum.fetch_add(took_us, std::memory_order_relaxed);
            atomic_max(counters->audio_write_us_max, took_us);
        }
    }

    log::info(lt::webrtc_pub, "[OrvelStream] audio drain task exiting");
    emit_stream_error(*app, *done, kAudioPipelineStopped);
}

void run_rtcp_reader(DoneFlag done, std::shared_ptr<rtc::Track> video_track, std::shared_ptr<CaptureControl> capture) {
    while (!done->load()) {
        auto feedback = video_track->read_rtcp_for(kTaskPoll);
        if (!feedback.ok()) {
            log::debug(lt::webrtc_pub, "[OrvelStream] read_rtcp ended: {}", feedback.error().full_text());
            break;
        }
        for (size_t i = 0; i < feedback.value().size(); ++i) {
            log::info(lt::webrtc_pub, "[OrvelStream] RTCP feedback requested keyframe");
            capture->request_keyframe();
        }
    }
}

void HealthMonitor::on_second(const CounterSnapshot& second, const std::optional<RateSecond>& rate) {
    log::info(lt::webrtc_pub, "{}", format_stats_line(second));
    if (rate) log::info(lt::webrtc_pub, "{}", format_rate_line(*rate));
    if (second.video_units > 0) {
        HealthSample sample = health_sample(second);
        if (rate) {
            // A stream that stepped its frame rate down is measured against that rate, and a slow
            // upload is the user's to fix only once the stream cannot send less.
            sample.target_fps = rate->fps != 0 ? rate->fps : sample.target_fps;
            sample.at_floor = rate->at_floor;
            sample.below_floor = rate->below_floor;
        }
        for (const auto& action : evaluate_health(sample, health_)) {
            if (action.kind == WarningAction::Kind::Clear) {
                emit_warning_clear(*app_, action.warning.id);
            } else {
                emit_stream_warning(*app_, action.warning);
            }
        }
        seconds_without_frames_ = 0;
        return;
    }
    // The fifth second in a row without a single unit: capture is gone for good.
    if (++seconds_without_frames_ > 4) emit_stream_error(*app_, *done_, kNoFramesMessage);
}

namespace {
constexpr auto kRateFollowPeriod = std::chrono::milliseconds(100);
}  // namespace

void run_stats_task(DoneFlag done, std::shared_ptr<EventSink> app, std::shared_ptr<StreamCounters> counters,
                    std::chrono::milliseconds period, RateStep rate) {
    using clock = std::chrono::steady_clock;
    HealthMonitor monitor(done, std::move(app));
    auto next_tick = clock::now();  // the first statistics a period from now
    auto next_rate = next_tick;     // the first rate step at once
    std::optional<RateSecond> running;
    while (!done->load()) {
        next_tick += period;
        // Sleep in slices of the rate's period, which is also the poll of every other task, so a
        // stop is not held up by a whole period. The rates follow the path more often than the
        // statistics are taken: a cut left waiting for the second's end has the encoder fill the
        // path's buffer (or the pacer's queue) for up to a second. Each slice ends where the next
        // rate step is due, so a still stream wakes this task ten times a second, no more.
        for (auto now = clock::now(); now < next_tick && !done->load(); now = clock::now()) {
            if (rate && now >= next_rate) {
                running = rate();
                next_rate = now + kRateFollowPeriod;
            }
            const auto wake = rate ? std::min(next_tick, next_rate) : next_tick;
            std::this_thread::sleep_for(std::min<clock::duration>(wake - now, kTaskPoll));
        }
        if (done->load()) break;
        if (rate) running = rate();
        next_rate = clock::now() + kRateFollowPeriod;
        monitor.on_second(counters->take_second(), running);
    }
    log::info(lt::webrtc_pub, "[OrvelStream] stats/IDR task exiting");
}

}  // namespace orvel::webrtc_pub
