/*
 * Runs the publisher's media, feedback and statistics tasks on real threads against a fake track
 * and a recording sink, then checks the RTP headers, counters, log lines and events they leave
 * behind. Video crosses two threads: a unit goes from the test into the drain task, on as a batch
 * to the sender task, and from there to the track. A shared done flag ends a task on request,
 * while closing its input or track with the flag still false ends it unasked, which the video and
 * audio tasks report as an error. The tests wait for packets or log lines before they stop a task,
 * so that the work they check has happened. The health monitor has no thread and is driven one
 * second at a time.
 */
#include "webrtc_pub/media_tasks.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "encoder/quality.h"
#include "webrtc_pub/publisher/fakes.h"

namespace ot = orvel::testing;
#include "webrtc_pub/rtp_packet.h"

using namespace orvel;
using namespace orvel::webrtc_pub;
using orvel::testing::FakeTrack;
using orvel::testing::RecordingSink;

namespace {

// Both threads capture this, so the object must stay where it was built, and join() must run
// before it is destroyed: destroying a std::thread that is still joinable terminates the process.
struct VideoPair {
    DoneFlag done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<FakeTrack> track = std::make_shared<FakeTrack>(rtc::MediaKind::Video);
    std::shared_ptr<StreamCounters> counters = std::make_shared<StreamCounters>();
    // Held as a member so that the test decides when the input closes; reset() on it ends the
    // drain's input while the done flag is still false.
    Sender<EncodedVideoUnit> units;
    std::thread drain, sender;

    // The first unit goes to the drain as an argument and not through the channel, so the drain
    // has a unit in hand before it reads anything.
    explicit VideoPair(EncodedVideoUnit first) {
        auto [tx, rx] = unbounded_channel<EncodedVideoUnit>();
        units = std::move(tx);
        // Batches go forward from drain to sender on a bounded channel and come back on an
        // unbounded one, so handing a batch back cannot block the sender on a full channel.
        auto [btx, brx] = bounded_channel<BatchPtr>(kBatchChannelCapacity);
        auto [stx, srx] = unbounded_channel<BatchPtr>();
        // The channel ends are moved into the closure because the constructor's locals are gone
        // once it returns; mutable is what lets the body move them on into the task.
        drain = std::thread(
            [this, rx = std::move(rx), first = std::move(first), btx = std::move(btx), srx = std::move(srx)]() mutable {
                run_video_drain(done, sink, std::move(rx), std::move(first), counters, std::move(btx), std::move(srx));
            });
        sender = std::thread([this, brx = std::move(brx), stx = std::move(stx)]() mutable {
            run_video_sender(done, sink, std::move(brx), track, counters, std::move(stx));
        });
    }
    // Blocks until both tasks have ended, so the caller must first set done or reset units.
    void join() {
        drain.join();
        sender.join();
    }
};

std::vector<RtpHeaderView> headers(const std::vector<std::vector<uint8_t>>& packets) {
    std::vector<RtpHeaderView> out;
    for (const auto& p : packets) {
        RtpHeaderView h;
        // EXPECT does not stop the loop, so a packet that fails to parse still adds an entry and
        // the indexes keep matching those of the packets.
        EXPECT_TRUE(parse_rtp_header(p, h));
        out.push_back(h);
    }
    return out;
}

}  // namespace

TEST(VideoTasks, UnitsBecomeRtpOnOneClockWithCountersAndOneErrorWhenCaptureEnds) {
    log::Capture logs;
    const uint64_t t0 = 10'000'000'000ULL;
    VideoPair v(ot::video_unit(3000, t0, true));
    v.units.send(ot::video_unit(200, t0 + 16'666'667ULL));  // 1/60 s later
    v.units.send(ot::video_unit(200, t0 + 36'666'667ULL));  // 20 ms later
    v.units.send(ot::video_unit(200, t0 + 36'666'667ULL));  // same timestamp again
    // The 3000-byte unit is split into three packets and each of the 200-byte units fits in one,
    // which makes six.
    ASSERT_TRUE(v.track->wait_packets(3 + 3));
    const CounterSnapshot second = v.counters->take_second();
    v.units.reset();  // the capture's video thread ends while live
    v.join();

    auto h = headers(v.track->packets());
    ASSERT_EQ(h.size(), 6u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(h[i].timestamp, 0u) << "the first unit sets the epoch";
        EXPECT_EQ(h[i].marker, i == 2);
    }
    // Video RTP time runs at 90 kHz: 16,666,667 ns x 90,000 / 10^9 gives 1500 ticks, and the 20 ms
    // step below gives 1800.
    EXPECT_EQ(h[3].timestamp - h[0].timestamp, 1500u);
    EXPECT_TRUE(h[3].marker);
    EXPECT_EQ(h[4].timestamp - h[3].timestamp, 1800u);
    EXPECT_EQ(h[5].timestamp, h[4].timestamp);
    // The subtraction is done in int, so the cast back to 16 bits is needed where the sequence
    // wraps: 0 - 65535 becomes 1.
    for (size_t i = 1; i < h.size(); ++i) EXPECT_EQ(static_cast<uint16_t>(h[i].sequence - h[i - 1].sequence), 1);
    EXPECT_EQ(v.track->capture_timestamps()[0], t0);

    EXPECT_EQ(second.video_units, 4u);
    EXPECT_EQ(second.video_keyframes, 1u);
    // Each unit counts four bytes more than the size asked for: 3004 + 3 x 204 = 3616.
    EXPECT_EQ(second.video_bytes, 3004u + 3 * 204u);
    EXPECT_EQ(second.video_unit_bytes_max, 3004u);
    // The four gaps are 16666 for the first unit, 16666 from 16,666,667 ns cut to whole
    // microseconds, 20000, and 16666 again in place of the zero gap.
    EXPECT_EQ(second.video_gap_us_min, 16666u) << "first unit and the repeated timestamp count as 16666";
    EXPECT_EQ(second.video_gap_us_max, 20000u);
    EXPECT_EQ(v.counters->media_epoch_ns.load(), t0);

    auto events = v.sink->snapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "stream://error");
    EXPECT_EQ(events[0].payload, "video pipeline stopped unexpectedly");
    // The test never sets the flag here: the pipeline raises it itself when its input ends, and
    // although two tasks exit, only one error is sent.
    EXPECT_TRUE(v.done->load());
    EXPECT_EQ(logs.count("[OrvelStream] video drain task exiting"), 1u);
    EXPECT_EQ(logs.count("[OrvelStream] video sender task exiting"), 1u);
}

TEST(VideoTasks, StopEndsBothTasksWithoutAnError) {
    VideoPair v(ot::video_unit(100, 1'000'000));
    ASSERT_TRUE(v.track->wait_packets(1));
    v.done->store(true);
    // The input is still open at this point, so the tasks must notice the flag without the channel
    // closing; units is reset only afterwards so that it cannot be what ended them.
    v.join();
    v.units.reset();
    EXPECT_TRUE(v.sink->snapshot().empty());
}

TEST(VideoTasks, BadUnitsAndFailedWritesDropOnlyTheirUnit) {
    log::Capture logs;
    VideoPair v(ot::video_unit(3000, 1'000'000'000));
    ASSERT_TRUE(v.track->wait_packets(3));
    // Armed only after the first unit's three packets are out, otherwise the failure would hit
    // that unit.
    v.track->fail_next_writes(1);
    v.units.send(ot::video_unit(3000, 1'016'666'667));  // first write fails: whole unit dropped
    EncodedVideoUnit empty;
    empty.data = std::make_shared<const std::vector<uint8_t>>();
    empty.timestamp_ns = 1'033'333'333;
    v.units.send(empty);  // nothing to packetise
    v.units.send(ot::video_unit(100, 1'050'000'000));
    // Units are handled in order, so the fourth packet shows that both bad units are already
    // behind: 3 + 0 + 0 + 1.
    ASSERT_TRUE(v.track->wait_packets(4));
    v.done->store(true);
    v.join();
    EXPECT_EQ(v.track->packets().size(), 4u);
    // One failure line for a unit of three packets: the other two are not written after the first
    // one fails.
    EXPECT_EQ(logs.count("[OrvelStream] video write_rtp failed: track closed"), 1u);
    EXPECT_EQ(logs.count("[OrvelStream] h264 payloader failed: access unit holds no NAL unit"), 1u);
    EXPECT_TRUE(v.sink->snapshot().empty());
}

TEST(AudioTask, EncodesInlineWithSampleCountClockAndReportsItsEnd) {
    log::Capture logs;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto sink = std::make_shared<RecordingSink>();
    auto track = std::make_shared<FakeTrack>(rtc::MediaKind::Audio);
    auto counters = std::make_shared<StreamCounters>();
    const uint64_t first_ns = 2'000'000'000ULL;
    // With the epoch already set, audio must join it and not start its own: 10 ms at 48 kHz is 480
    // ticks, the timestamp expected of the first packet.
    counters->media_epoch_ns = first_ns - 10'000'000ULL;  // video came 10 ms earlier
    auto encoder = OpusAudioEncoder::create(kOpusBitrate);
    ASSERT_TRUE(encoder.ok());
    // Read before the encoder is moved into the thread, after which the test no longer owns it.
    const uint64_t opus_delay_ns = encoder.value()->delay_ns();
    auto [tx, rx] = unbounded_channel<PcmPacket>();
    std::thread task([&, rx = std::move(rx), enc = std::move(encoder).value()]() mutable {
        // 480 samples are 10 ms, half of a 20 ms packet, so nothing can be sent until the next
        // input: 480 + 1440 = 1920 samples make two packets and the last 960 a third.
        run_audio_drain(done, sink, std::move(rx), ot::pcm(480, first_ns), std::move(enc), track, counters);
    });
    tx.send(ot::pcm(1440, first_ns + 10'000'000ULL));  // completes two 20 ms packets
    tx.send(ot::pcm(960, first_ns + 40'000'000ULL));
    ASSERT_TRUE(track->wait_packets(3));
    // Closing the input with done still false is what makes the end count as unexpected.
    tx.reset();
    task.join();

    auto h = headers(track->packets());
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].timestamp, 480u);
    EXPECT_EQ(h[1].timestamp, 480u + 960u);
    EXPECT_EQ(h[2].timestamp, 480u + 1920u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(h[i].marker);
        if (i > 0) {
            EXPECT_EQ(static_cast<uint16_t>(h[i].sequence - h[i - 1].sequence), 1);
        }
    }
    // The second packet begins 20 ms in; it decodes to sound fed in the encoder's delay earlier.
    EXPECT_EQ(track->capture_timestamps()[1], first_ns + 20'000'000ULL - opus_delay_ns);
    const auto second = counters->take_second();
    EXPECT_EQ(second.audio_packets, 3u);
    EXPECT_GT(second.audio_bytes, 3u * 100);
    EXPECT_EQ(logs.count("[OrvelStream] audio first write_rtp dispatched"), 1u);
    size_t staleness = 0;
    // The milliseconds in the message vary from run to run, so only its start and end are matched;
    // each match adds 1.
    for (const auto& r : logs.records()) {
        staleness += r.message.starts_with("[OrvelStream] first audio sample staleness on arrival: ") &&
                     r.message.ends_with(" ms (capture qpc -> our task)");
    }
    EXPECT_EQ(staleness, 1u);
    ASSERT_EQ(sink->snapshot().size(), 1u);
    EXPECT_EQ(sink->snapshot()[0].payload, "audio pipeline stopped unexpectedly");
    EXPECT_EQ(logs.count("[OrvelStream] audio drain task exiting"), 1u);
}

// Sound still in the output's buffer is stamped ahead of now; when it comes first, the origin of
// both RTP clocks stays at the present, so the pictures that follow do not fall before it.
TEST(AudioTask, SoundStampedAheadDoesNotMoveTheSharedOriginAhead) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto sink = std::make_shared<RecordingSink>();
    auto track = std::make_shared<FakeTrack>(rtc::MediaKind::Audio);
    auto counters = std::make_shared<StreamCounters>();
    auto encoder = OpusAudioEncoder::create(kOpusBitrate);
    ASSERT_TRUE(encoder.ok());
    const uint64_t before = now_ns();
    auto [tx, rx] = unbounded_channel<PcmPacket>();
    std::thread task([&, rx = std::move(rx), enc = std::move(encoder).value()]() mutable {
        // 960 samples fill one packet on their own, stamped half a second ahead.
        run_audio_drain(done, sink, std::move(rx), ot::pcm(960, before + 500'000'000ULL), std::move(enc), track,
                        counters);
    });
    ASSERT_TRUE(track->wait_packets(1));
    const uint64_t after = now_ns();
    tx.reset();
    task.join();
    // before and after bracket the moment the epoch is set, so it must come from the clock and not
    // from the packet's stamp, which lies beyond both.
    EXPECT_GE(counters->media_epoch_ns.load(), before);
    EXPECT_LE(counters->media_epoch_ns.load(), after);
    // The packet itself keeps saying when its sound plays.
    EXPECT_GT(track->capture_timestamps()[0], after);
}

TEST(RtcpReader, EachPictureRequestIsOneKeyframeRequestAndTheReaderEndsWithTheConnection) {
    log::init_with("debug", "never");
    log::Capture logs;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto track = std::make_shared<FakeTrack>(rtc::MediaKind::Video);
    auto shared = std::make_shared<CaptureShared>(8000);
    // Cleared first, so that finding it true later shows the reader set it.
    shared->keyframe_requested = false;
    auto control = std::make_shared<CaptureControl>(shared);
    // The only strong reference moves into the reader thread, so this weak one expires once the
    // reader has released it.
    std::weak_ptr<CaptureControl> watch = control;
    track->push_feedback({{rtc::FeedbackKind::PictureLoss, 1, 2},
                          {rtc::FeedbackKind::PictureLoss, 1, 2},
                          {rtc::FeedbackKind::FullIntraRequest, 1, 2}});
    std::thread reader(
        [&, control = std::move(control)]() mutable { run_rtcp_reader(done, track, std::move(control)); });
    // Polls for at most 200 x 10 ms, about two seconds. The flag is a single bool and cannot
    // count, so the three requests, two of them identical, are told apart by their log lines.
    for (int i = 0; i < 200 && logs.count("[OrvelStream] RTCP feedback requested keyframe") < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(logs.count("[OrvelStream] RTCP feedback requested keyframe"), 3u);
    EXPECT_TRUE(shared->keyframe_requested.load());
    // done stays false, so it is the closed track that ends the reader.
    track->close();
    reader.join();
    EXPECT_EQ(logs.count("[OrvelStream] read_rtcp ended: peer connection closed"), 1u);
    EXPECT_TRUE(watch.expired()) << "the reader lets go of the capture when it ends";
    log::init_with("", "never");
}

TEST(HealthMonitor, NoFramesErrorOnTheFifthEmptySecondInARow) {
    struct Case {
        const char* name;
        std::vector<uint64_t> units_per_second;
        size_t errors;
        // Counted from zero, so 4 is the fifth second; not read where no error is expected.
        size_t error_after;  // index of the second that raised it
    };
    const Case cases[] = {
        {"five empty seconds", {0, 0, 0, 0, 0}, 1, 4},
        {"four are not enough", {0, 0, 0, 0}, 0, 0},
        {"frames in between restart the count", {0, 0, 0, 0, 60, 0, 0, 0, 0}, 0, 0},
        {"the error is sent once", {0, 0, 0, 0, 0, 0, 0, 0}, 1, 4},
    };
    for (const auto& c : cases) {
        auto sink = std::make_shared<RecordingSink>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        // A fresh monitor for each case, so no run of empty seconds carries over. The third case
        // has eight empty seconds in all, but never more than four in a row.
        HealthMonitor m(done, sink);
        size_t raised_at = 0;
        for (size_t i = 0; i < c.units_per_second.size(); ++i) {
            CounterSnapshot s;
            s.video_units = c.units_per_second[i];
            s.video_gap_us_max = 16666;
            const size_t before = sink->count("stream://error");
            m.on_second(s);
            // Comparing the count around each call pins the error to the second that raised it.
            if (sink->count("stream://error") > before) raised_at = i;
        }
        EXPECT_EQ(sink->count("stream://error"), c.errors) << c.name;
        EXPECT_EQ(sink->count("stream://warning"), 0u) << c.name << ": empty seconds raise no warning";
        if (c.errors) {
            EXPECT_EQ(raised_at, c.error_after) << c.name;
            EXPECT_EQ(sink->snapshot().back().payload,
                      "Screen capture isn't producing frames. Try selecting a different display or restarting "
                      "OrvelStream.");
        }
    }
}

TEST(HealthMonitor, WarningsReachThePageAndClear) {
    log::Capture logs;
    auto sink = std::make_shared<RecordingSink>();
    HealthMonitor m(std::make_shared<std::atomic<bool>>(false), sink);
    // The second at 30 fps raises the warning and the later ones clear it; the empty second in
    // between adds no event of its own.
    for (uint64_t fps : {30, 60, 0, 60, 60}) {
        CounterSnapshot s;
        s.video_units = fps;
        m.on_second(s);
    }
    auto e = sink->snapshot();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].name, "stream://warning");
    // The warning carries an object with an id, while the clear carries the bare id as its
    // payload.
    EXPECT_EQ(e[0].payload["id"], "encoder-overloaded");
    EXPECT_EQ(e[1].name, "stream://warning-clear");
    EXPECT_EQ(e[1].payload, "encoder-overloaded");
    size_t stats_lines = 0;
    for (const auto& r : logs.records()) stats_lines += r.message.starts_with("[OrvelStream] stats: video ");
    EXPECT_EQ(stats_lines, 5u);
}

TEST(StatsTask, TicksAndEndsPromptlyOnTheDoneFlag) {
    log::Capture logs;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto counters = std::make_shared<StreamCounters>();
    // Set before the thread starts so that the first tick finds it. The count is reported as the
    // rate without scaling by the interval: 60 units read as 60 fps even with 20 ms ticks.
    counters->video_units = 60;
    std::thread task(
        [&] { run_stats_task(done, std::make_shared<RecordingSink>(), counters, std::chrono::milliseconds(20)); });
    // Waits up to 500 x 5 ms, so a tick that never comes fails the checks below and does not hang
    // the test.
    for (int i = 0; i < 500 && !logs.contains("stats: video 60 fps"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done->store(true);
    task.join();
    EXPECT_TRUE(logs.contains("[OrvelStream] stats: video 60 fps"));
    EXPECT_EQ(logs.count("[OrvelStream] stats/IDR task exiting"), 1u);
}

// Between two statistics lines the task follows the rate again and again, and a stop does not
// wait for the next line: with an hour between lines, both would hang the test if they did.
TEST(StatsTask, FollowsTheRateBetweenLinesAndAStopDoesNotWaitForTheNextLine) {
    log::Capture logs;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto counters = std::make_shared<StreamCounters>();
    // Atomic because the task's thread increments it while the test polls it.
    std::atomic<int> steps{0};
    RateStep step = [&]() -> std::optional<RateSecond> {
        ++steps;
        return std::nullopt;
    };
    std::thread task(
        [&] { run_stats_task(done, std::make_shared<RecordingSink>(), counters, std::chrono::hours(1), step); });
    while (steps.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Set only after four steps, which shows that the step repeats within a single interval.
    done->store(true);
    task.join();
    size_t stats_lines = 0;
    for (const auto& r : logs.records()) stats_lines += r.message.starts_with("[OrvelStream] stats: video ");
    EXPECT_EQ(stats_lines, 0u) << "a line before the hour was up";
    EXPECT_EQ(logs.count("[OrvelStream] stats/IDR task exiting"), 1u);
}
