// The pacing loop's rules on a slot the test fills itself: keyframe decisions, empty ticks,
// re-encoding the last picture, slow encodes, the receiver going away.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "capture/video_pipeline.h"
#include "core/log.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

// Runs the pacing loop on a thread of its own against a real slot and shared state, with the
// encoder, the receiver and the rate control replaced by hooks that record what they are given.
// Tests steer it through atomics and by publishing pictures, wait until enough encodes are
// recorded, then check the order, timing and flags of those records. The mutex guards the recorded
// vectors, which the loop thread fills while a test reads. The last tests drive the slot directly,
// without a loop, to pin down which buffer it hands out and when a waiting writer is woken.
struct Call {
    int index;
    uint64_t timestamp_ns;
    uint64_t returned_ns;
    bool force;
    bool keyframe;  // forced, or the encoder's own
};

// Runs the loop on its own thread and records every encode call.
class LoopUnderTest {
public:
    // With `picture_at_start`, a picture is in the slot before the loop begins.
    explicit LoopUnderTest(uint32_t fps, std::chrono::milliseconds encode_time = 0ms, int frames_per_encode = 1,
                           bool picture_at_start = true)
        : shared_(8000), slot_(3) {
        // Published before the thread exists, so the very first tick finds a picture.
        if (picture_at_start) publish();
        hooks_.encode = [this, encode_time, frames_per_encode](int index, uint64_t ts,
                                                               bool force) -> Result<std::vector<EncodedFrame>> {
            // Sleeping before the call is recorded puts the encode time inside returned_ns, which
            // SlowEncodeSkipsMissedTicksInsteadOfBursting measures from.
            if (encode_time > 0ms) std::this_thread::sleep_for(encode_time);
            // The exchange clears the flag, so one encode fails and the next works. A failed
            // encode returns before it is recorded, so call_count() counts successes.
            if (fail_next_.exchange(false)) return Error("encoder said no", Error("boom"));
            // The exchange stands on the left of the || so that the flag is used up even when this
            // encode is forced; the other way round it would linger and mark a later frame.
            const bool keyframe = own_keyframe_next_.exchange(false) || force;
            std::vector<EncodedFrame> out;
            for (int i = 0; i < frames_per_encode; ++i) {
                // The only data byte is the unit's position within its encode, which lets the
                // delivery order be checked later.
                out.push_back(EncodedFrame{{static_cast<uint8_t>(i)}, ts, keyframe});
            }
            std::lock_guard lock(mutex_);
            calls_.push_back(Call{index, ts, now_ns(), force, keyframe});
            return out;
        };
        hooks_.deliver = [this](EncodedFrame&& f) {
            std::lock_guard lock(mutex_);
            // Recorded before the answer is given, so a unit that the receiver turns down still
            // counts as delivered here.
            delivered_.push_back(f.data.at(0));
            return receiver_alive_.load();
        };
        hooks_.set_rate = [this](uint32_t kbps, uint32_t rate) {
            std::lock_guard lock(mutex_);
            rate_calls_.push_back({kbps, rate});
            return encoder_adapts_.load();
        };
        // Taken before the thread starts, so that no tick can be earlier than it and the
        // subtractions of unsigned times in the tests do not wrap.
        started_ns_ = now_ns();
        thread_ = std::thread([this, fps] {
            run_pacing_loop(fps, shared_, slot_, hooks_);
            // Set only once the loop has returned; the waiting helpers poll it, so a loop that
            // ends early does not leave a test hanging.
            ended_.store(true);
        });
    }
    // The stop request has to come before the join, or the join would wait on a loop that has no
    // reason to end. Joining here, before any member is destroyed, keeps the hooks' captured
    // pointer valid for as long as the loop runs. It also works after stop_and_join(), which
    // leaves the thread joinable.
    ~LoopUnderTest() {
        shared_.stop_requested.store(true);
        thread_.join();
    }

    // Publishes a new picture into whichever buffer the slot hands out.
    void publish() {
        const int w = slot_.begin_write();
        ASSERT_GE(w, 0);
        slot_.publish(w);
        // A plain int is enough, because publish() runs on the test's thread and the loop never
        // reads this.
        published_ = w;
    }
    // Returns a copy, so a test can walk through the calls while the loop goes on appending.
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    size_t call_count() {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    // Also returns when the loop has ended, possibly with fewer than n calls, so tests that index
    // into the result check its size first.
    void wait_for_calls(size_t n) {
        while (call_count() < n && !ended_.load()) std::this_thread::sleep_for(1ms);
    }
    // Waits until the loop has returned, after which no hook runs any more; the join itself is
    // left to the destructor.
    void stop_and_join() {
        shared_.stop_requested.store(true);
        while (!ended_.load()) std::this_thread::sleep_for(1ms);
    }

    CaptureShared shared_;
    LatestFrameSlot slot_;
    PacingHooks hooks_;
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<uint8_t> delivered_;
    std::atomic<bool> receiver_alive_{true};
    std::atomic<bool> fail_next_{false};
    std::atomic<bool> own_keyframe_next_{false};
    std::atomic<bool> encoder_adapts_{true};
    std::vector<std::pair<uint32_t, uint32_t>> rate_calls_;  // kbps, fps
    std::atomic<bool> ended_{false};
    uint64_t started_ns_ = 0;
    int published_ = -1;
    std::thread thread_;
};

// The median time between encodes from call `from` on.
double median_interval_ms(const std::vector<Call>& calls, size_t from) {
    std::vector<double> gaps;
    for (size_t i = from + 1; i < calls.size(); ++i) {
        gaps.push_back(static_cast<double>(calls[i].timestamp_ns - calls[i - 1].timestamp_ns) / 1e6);
    }
    // With fewer than two calls from `from` on there is no gap, and indexing the empty vector
    // would be out of bounds.
    if (gaps.empty()) return 0;
    // Only the middle element needs its sorted place. For an even number of gaps this is the upper
    // of the two middle ones: the third smallest of four.
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
    return gaps[gaps.size() / 2];
}

TEST(PacingLoop, TheFrameRateStepsDownToTheTargetAndComesBack) {
    LoopUnderTest loop(60);
    loop.wait_for_calls(5);
    EXPECT_EQ(loop.shared_.running_fps.load(), 60u);
    EXPECT_EQ(loop.shared_.running_kbps.load(), 8000u);

    loop.shared_.target_kbps.store(500);
    loop.shared_.target_fps.store(15);
    while (loop.shared_.running_fps.load() != 15) std::this_thread::sleep_for(1ms);
    // Counted after the new rate is in force, so gaps from the 60 fps stretch stay out of the
    // median. Eight more calls give at least seven gaps.
    const size_t slow_from = loop.call_count();
    loop.wait_for_calls(slow_from + 8);
    // Sleeps never end early: at 15 fps no two encodes come closer than about 66 ms.
    EXPECT_GT(median_interval_ms(loop.calls(), slow_from), 55.0);

    loop.shared_.target_kbps.store(0);  // the stream's own again
    loop.shared_.target_fps.store(0);
    while (loop.shared_.running_fps.load() != 60) std::this_thread::sleep_for(1ms);
    const size_t fast_from = loop.call_count();
    loop.wait_for_calls(fast_from + 30);
    EXPECT_LT(median_interval_ms(loop.calls(), fast_from), 40.0) << "back at 60 fps (16.7 ms)";
    loop.stop_and_join();
    // Declared after the loop object, so it is released before that object's destructor joins the
    // thread.
    std::lock_guard lock(loop.mutex_);
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{500, 15}, {8000, 60}};
    EXPECT_EQ(loop.rate_calls_, want) << "the encoder hears of each change once";
}

TEST(PacingLoop, AnEncoderThatCannotAdaptKeepsTheStreamsFrameRate) {
    LoopUnderTest loop(60);
    // Set before the targets change, so the first rate call is already refused; the refusal is
    // what clears adapts_rate, and both running values then stay at the stream's own.
    loop.encoder_adapts_.store(false);
    loop.wait_for_calls(3);
    loop.shared_.target_kbps.store(300);
    loop.shared_.target_fps.store(15);
    while (loop.shared_.adapts_rate.load()) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(loop.shared_.running_fps.load(), 60u);
    EXPECT_EQ(loop.shared_.running_kbps.load(), 8000u);
}

TEST(PacingLoop, RequestTakenOnAnEmptyTickIsSpent) {
    LoopUnderTest loop(100, 0ms, 1, false);
    // The request starts set; the first tick takes it while the slot is still empty.
    while (loop.shared_.keyframe_requested.load()) std::this_thread::sleep_for(1ms);
    loop.publish();
    loop.wait_for_calls(3);
    const auto calls = loop.calls();
    ASSERT_GE(calls.size(), 3u);
    // Three calls at 100 fps take about 30 ms, far short of the second after which a periodic
    // keyframe would be forced.
    for (const Call& c : calls) EXPECT_FALSE(c.force);
}

TEST(PacingLoop, FirstTickWithAPictureIsAKeyframeAndRequestsForceExactlyOne) {
    LoopUnderTest loop(100);
    loop.wait_for_calls(3);
    auto calls = loop.calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_TRUE(calls[0].force);
    EXPECT_FALSE(calls[1].force);
    EXPECT_FALSE(calls[2].force);

    const size_t before = loop.call_count();
    loop.shared_.keyframe_requested.store(true);
    while (loop.shared_.keyframe_requested.load()) std::this_thread::sleep_for(1ms);
    loop.wait_for_calls(before + 4);
    calls = loop.calls();
    int forced = 0;
    // Summed rather than checked at one index: a tick may fall between taking `before` and setting
    // the request, so calls[before] itself can be unforced.
    for (size_t i = before; i < calls.size(); ++i) forced += calls[i].force ? 1 : 0;
    EXPECT_EQ(forced, 1);
}

TEST(PacingLoop, PeriodicKeyframeAfterEachFullSecond) {
    LoopUnderTest loop(50);
    // Over 2.3 s: the request on the first tick, then one periodic keyframe a second.
    while (now_ns() - loop.started_ns_ < 2'300'000'000ULL) std::this_thread::sleep_for(10ms);
    loop.stop_and_join();
    const auto calls = loop.calls();
    std::vector<uint64_t> forced;
    for (const Call& c : calls) {
        if (c.force) forced.push_back(c.timestamp_ns);
    }
    // They fall at about 0, 1 and 2 s; a fourth would need 3 s, and the loop stops at 2.3 s.
    ASSERT_EQ(forced.size(), 3u);
    EXPECT_EQ(forced[0], calls[0].timestamp_ns);
    EXPECT_GE(forced[1] - loop.started_ns_, 1'000'000'000ULL);
    // The 30 ms of slack is one and a half ticks at 50 fps (20 ms each).
    EXPECT_GE(forced[2] - forced[1], 1'000'000'000ULL - 30'000'000ULL);  // decided at tick start, a tick apart
    EXPECT_GE(forced[2] - loop.started_ns_, 2'000'000'000ULL);
}

TEST(PacingLoop, AnyKeyframeRestartsTheSecond) {
    // A keyframe asked for, or one the encoder makes on its own, is that second's keyframe: the
    // periodic one follows a whole second after it, never right behind it.
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "asked for" : "the encoder's own");
        LoopUnderTest loop(50);
        while (now_ns() - loop.started_ns_ < 600'000'000ULL) std::this_thread::sleep_for(10ms);
        if (asked) {
            loop.shared_.keyframe_requested.store(true);
        } else {
            loop.own_keyframe_next_.store(true);
        }
        while (now_ns() - loop.started_ns_ < 1'900'000'000ULL) std::this_thread::sleep_for(10ms);
        loop.stop_and_join();
        std::vector<uint64_t> keyframes;
        for (const Call& c : loop.calls()) {
            if (c.keyframe) keyframes.push_back(c.timestamp_ns);
        }
        ASSERT_GE(keyframes.size(), 2u);
        // The first keyframe is the opening tick's and this one is the one provoked at 600 ms. The
        // next is due at about 1.6 s, inside the 1.9 s run. Had the second not restarted, one
        // would come at 1.0 s, only 400 ms behind, and fail the check below.
        EXPECT_GE(keyframes[1] - loop.started_ns_, 600'000'000ULL);
        for (size_t i = 2; i < keyframes.size(); ++i) {
            EXPECT_GE(keyframes[i] - keyframes[i - 1], 1'000'000'000ULL - 30'000'000ULL) << i;  // a tick apart
        }
    }
}

TEST(PacingLoop, ReencodesTheLastPictureWithFreshTimestamps) {
    LoopUnderTest loop(100);
    loop.wait_for_calls(6);
    const auto calls = loop.calls();
    ASSERT_GE(calls.size(), 6u);
    for (size_t i = 1; i < calls.size(); ++i) {
        // Nothing new is published, so each tick has to fall back on the same buffer.
        EXPECT_EQ(calls[i].index, calls[0].index);
        EXPECT_GT(calls[i].timestamp_ns, calls[i - 1].timestamp_ns);
    }
}

TEST(PacingLoop, NewestPictureWins) {
    LoopUnderTest loop(100);
    loop.publish();
    loop.wait_for_calls(2);
    loop.publish();
    loop.publish();  // two pictures between ticks: only the second is encoded
    const int newest = loop.published_;
    const size_t before = loop.call_count();
    // Two more calls, because the first may belong to a tick that took its picture before the last
    // publish and was recorded only after `before` was read.
    loop.wait_for_calls(before + 2);
    const auto calls = loop.calls();
    EXPECT_EQ(calls.back().index, newest);
}

TEST(PacingLoop, SlowEncodeSkipsMissedTicksInsteadOfBursting) {
    // Ticks due at 10, 20 and 30 ms pass during one encode. Making up for them would start the
    // next encodes back to back; skipping them leaves about 45 ms from start to start.
    LoopUnderTest loop(100, 35ms);  // 10 ms interval, 35 ms encode
    loop.wait_for_calls(6);
    loop.stop_and_join();
    const auto calls = loop.calls();
    for (size_t i = 1; i < calls.size(); ++i) {
        // Every tick starts a whole interval after the previous encode returned.
        EXPECT_GE(calls[i].timestamp_ns - calls[i - 1].returned_ns, 10'000'000ULL - 200'000ULL) << i;
    }
}

TEST(PacingLoop, SeveralUnitsFromOneEncodeAreDeliveredInOrder) {
    LoopUnderTest loop(100, 0ms, 3);
    loop.wait_for_calls(2);
    // Calls are counted inside the encode hook, before their units are delivered, so the loop must
    // have ended before the delivered units are read.
    loop.stop_and_join();
    std::lock_guard lock(loop.mutex_);
    ASSERT_GE(loop.delivered_.size(), 6u);
    for (size_t i = 0; i < loop.delivered_.size(); ++i) EXPECT_EQ(loop.delivered_[i], i % 3);
}

TEST(PacingLoop, EndsWhenTheReceiverIsGone) {
    LoopUnderTest loop(100, 0ms, 3, false);
    // The slot is still empty, so the receiver is already gone when the first encode happens.
    loop.receiver_alive_.store(false);
    loop.publish();
    while (!loop.ended_.load()) std::this_thread::sleep_for(1ms);
    // Shows that the loop ended by itself and not through a stop request.
    EXPECT_FALSE(loop.shared_.stop_requested.load());
    EXPECT_EQ(loop.call_count(), 1u);
    std::lock_guard lock(loop.mutex_);
    EXPECT_EQ(loop.delivered_.size(), 1u);  // the remaining units of that encode are dropped
}

TEST(PacingLoop, EncodeFailureIsLoggedAndTheLoopGoesOn) {
    // Declared before the loop, so it is destroyed after the loop's thread has been joined and
    // catches everything logged there.
    log::Capture logs;
    LoopUnderTest loop(100, 0ms, 1, false);
    loop.fail_next_.store(true);
    loop.publish();
    // The failed encode is not recorded, so two calls mean two successes after it.
    loop.wait_for_calls(2);
    loop.stop_and_join();
    EXPECT_EQ(logs.count("[OrvelStream/win] encode failed: encoder said no: boom"), 1u);
    bool found = false;
    for (const auto& r : logs.records()) {
        if (r.message.find("encode failed") != std::string::npos) {
            found = true;
            EXPECT_EQ(r.level, log::Level::Warn);
            EXPECT_EQ(r.target, "orvelstream_lib::capture::win::wgc");
        }
    }
    EXPECT_TRUE(found);
}

TEST(PacingLoop, StopEndsTheLoop) {
    LoopUnderTest loop(1);  // one-second ticks: the stop is seen at the next tick's check
    loop.stop_and_join();
    // The first tick may or may not have encoded the waiting picture before the stop was seen.
    EXPECT_LE(loop.call_count(), 1u);
}

TEST(LatestFrameSlot, WriterNeverTouchesTheNewestOrTheOneBeingRead) {
    LatestFrameSlot slot(3);
    EXPECT_EQ(slot.begin_read(), -1);  // nothing published yet
    slot.end_read();

    int latest = slot.begin_write();
    slot.publish(latest);
    const int held = slot.begin_read();
    EXPECT_EQ(held, latest);
    // One buffer stays held by the reader and another is the newest, so from the second round on
    // exactly one of the three is free, and the writer swaps between the two that are not held.
    for (int round = 0; round < 10; ++round) {
        const int w = slot.begin_write();
        ASSERT_GE(w, 0);
        EXPECT_NE(w, held);
        EXPECT_NE(w, latest);
        slot.publish(w);
        latest = w;
    }
    slot.end_read();
    EXPECT_EQ(slot.begin_read(), latest);  // the newest stays readable until replaced
    EXPECT_EQ(slot.begin_read(), latest);
    slot.end_read();
}

TEST(LatestFrameSlot, WriterLearnsWhenTheNextTickIsDue) {
    LatestFrameSlot slot(3);
    EXPECT_EQ(slot.wait_for_tick(0, 1'000'000), 0u);  // nothing announced: the wait times out
    slot.announce_tick(500);
    EXPECT_EQ(slot.wait_for_tick(0, 1'000'000), 500u);
    EXPECT_EQ(slot.wait_for_tick(500, 1'000'000), 0u);  // already prepared for that one
    // Sent before the wait begins, so the slot has to remember it. A woken wait returns 0, the
    // same as one that timed out.
    slot.wake_writer();
    EXPECT_EQ(slot.wait_for_tick(500, 10'000'000'000ULL), 0u);  // woken, not timed out
}

TEST(PacingLoop, AnnouncesEachTickAheadOfIt) {
    LoopUnderTest loop(100);
    uint64_t previous = 0;
    for (int i = 0; i < 5; ++i) {
        // Passing the tick already seen makes the wait skip it and return a later one; the
        // five-second limit keeps a silent loop from hanging the test.
        const uint64_t due = loop.slot_.wait_for_tick(previous, 5'000'000'000ULL);
        ASSERT_GT(due, previous);
        previous = due;
    }
}

TEST(LatestFrameSlot, TooFewBuffersIsReportedNotOverwritten) {
    LatestFrameSlot slot(2);
    const int a = slot.begin_write();
    slot.publish(a);
    EXPECT_EQ(slot.begin_read(), a);
    const int b = slot.begin_write();
    EXPECT_NE(b, a);
    slot.publish(b);
    EXPECT_EQ(slot.begin_write(), -1);  // one buffer is read, the other is the newest
}

}  // namespace
}  // namespace orvel
