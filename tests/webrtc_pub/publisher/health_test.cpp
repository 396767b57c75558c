/*
 * Pins down how one second of stream counters becomes warnings, log lines and events for the app.
 * Counters turn into a HealthSample, evaluate_health compares it with the limits and with the
 * HealthState kept from earlier seconds, and the resulting actions raise or clear warnings. The
 * tests feed samples by hand, so a second is just one call and nothing waits on a clock. The event
 * tests use a recording sink and captured logs, and a shared flag decides whether a stream error
 * may still be reported. Many expectations are exact texts, so a change in wording or rounding
 * shows up here.
 */
#include "webrtc_pub/health.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"

using namespace orvel::webrtc_pub;

namespace {

// Records before it answers, so refused events can be counted too. The lock matters in the test
// with several threads; tests that emit from one thread read events directly.
struct RecordingSink : orvel::EventSink {
    struct Event {
        std::string name;
        nlohmann::json payload;
    };
    orvel::Status emit(std::string_view name, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex);
        events.push_back({std::string(name), payload});
        if (!refuse_with.empty()) return orvel::Error(refuse_with);
        return {};
    }
    // When set, every event is still recorded but reported as not delivered, with this text.
    std::string refuse_with;
    std::vector<Event> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<Event> events;
};

// A baseline inside every limit. Tests change one value of it, so a warning can only come from
// that value.
HealthSample good_second(uint64_t fps = 60) {
    HealthSample s;
    s.fps = fps;
    s.write_avg_ms = 1.0;
    s.frame_gap_max_ms = 17.0;
    s.audio_gap_max_ms = 21.0;
    return s;
}

// Joins the actions in the order they were returned, which lets a test check order as well as
// content. No actions give an empty string, so "" in a table means that second must stay silent.
std::string describe(const std::vector<WarningAction>& actions) {
    std::string out;
    for (const auto& a : actions) {
        if (!out.empty()) out += ",";
        out += (a.kind == WarningAction::Kind::Raise ? "raise:" : "clear:") + a.id();
    }
    return out;
}

}  // namespace

TEST(EvaluateHealth, RaisesOnceAndClearsOnTheThirdGoodSecond) {
    auto fps = [](uint64_t f) { return good_second(f); };
    // Leaves at_floor at its default, under which a slow write counts as an upload problem; the
    // 50.1 ms case relies on that.
    auto write = [](double ms) {
        auto s = good_second();
        s.write_avg_ms = ms;
        return s;
    };
    // Sets at_floor explicitly. With false, even 80 ms must not raise, because the stream still
    // has room to send less.
    auto write_adapting = [](double ms, bool at_floor) {
        auto s = good_second();
        s.write_avg_ms = ms;
        s.at_floor = at_floor;
        return s;
    };
    // The write average stays at a good 1 ms, so the warning has to come from below_floor alone.
    auto below_floor = [] {
        auto s = good_second();
        s.at_floor = true;
        s.below_floor = true;
        return s;
    };
    auto gap = [](double ms) {
        auto s = good_second();
        s.frame_gap_max_ms = ms;
        return s;
    };
    auto agap = [](double ms) {
        auto s = good_second();
        s.audio_gap_max_ms = ms;
        return s;
    };
    // Breaks all four limits at once to show that the rules do not hide one another and report in
    // a fixed order.
    auto all_bad = [] {
        HealthSample s;
        s.fps = 10;
        s.write_avg_ms = 80;
        s.frame_gap_max_ms = 400;
        s.audio_gap_max_ms = 300;
        return s;
    };

    // Both lists run in step, one entry per second. A case is a sequence because clearing depends
    // on the seconds before it.
    struct Case {
        const char* name;
        std::vector<HealthSample> seconds;
        std::vector<std::string> expected;  // actions per second
    };
    // Limits are tested from both sides, such as 36 and 35 fps, so a swapped comparison fails.
    // Clearing takes three good seconds in a row: in 30, 60, 60, 30, 60, 60, 60 the second 30
    // restarts the count without raising again, and only the last 60 clears. In the upload case
    // that fits again, the final 80 ms counts as good because the stream is no longer at its
    // floor.
    const Case cases[] = {
        {"30 fps raises, two good seconds keep it, the third clears",
         {fps(30), fps(60), fps(60), fps(60)},
         {"raise:encoder-overloaded", "", "", "clear:encoder-overloaded"}},
        {"36 fps is good, 35 raises", {fps(36), fps(35)}, {"", "raise:encoder-overloaded"}},
        {"still bad with other values: no second raise",
         {fps(20), fps(10), fps(30)},
         {"raise:encoder-overloaded", "", ""}},
        {"a bad second restarts the good count",
         {fps(30), fps(60), fps(60), fps(30), fps(60), fps(60), fps(60)},
         {"raise:encoder-overloaded", "", "", "", "", "", "clear:encoder-overloaded"}},
        {"write average 50 ms is good, 50.1 raises", {write(50.0), write(50.1)}, {"", "raise:upload-backpressure"}},
        {"a held writer while the stream can still send less is no upload warning; at its floor it is",
         {write_adapting(80, false), write_adapting(80, false), write_adapting(80, true)},
         {"", "", "raise:upload-backpressure"}},
        {"a path below what the stream needs at its floor raises it without a held writer",
         {write_adapting(1, false), below_floor()},
         {"", "raise:upload-backpressure"}},
        {"the warning clears once the stream fits again",
         {write_adapting(80, true), write_adapting(1, true), write_adapting(1, false), write_adapting(80, false)},
         {"raise:upload-backpressure", "", "", "clear:upload-backpressure"}},
        {"video gap 250 ms is good, 250.5 raises", {gap(250.0), gap(250.5)}, {"", "raise:capture-stall"}},
        {"audio gap 250 ms is good, 251 raises", {agap(250.0), agap(251.0)}, {"", "raise:audio-stall"}},
        {"a good warning that was never raised is never cleared",
         {fps(60), fps(60), fps(60), fps(60)},
         {"", "", "", ""}},
        {"all four at once come in rule order",
         {all_bad(), good_second(), good_second(), good_second()},
         {"raise:upload-backpressure,raise:encoder-overloaded,raise:capture-stall,raise:audio-stall", "", "",
          "clear:upload-backpressure,clear:encoder-overloaded,clear:capture-stall,clear:audio-stall"}},
    };
    for (const auto& c : cases) {
        // New for each case, since it remembers raised warnings and good seconds; sharing it would
        // let one case change the next.
        HealthState state;
        // Stops here on a mismatch, because the loop below indexes expected by the position in
        // seconds.
        ASSERT_EQ(c.seconds.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < c.seconds.size(); ++i) {
            EXPECT_EQ(describe(evaluate_health(c.seconds[i], state)), c.expected[i]) << c.name << ", second " << i;
        }
    }
}

// One sample breaks every limit, so the four texts can be checked by position. The frame gap of
// 250.5 must read 251: halves go up here, whereas printf's %.0f would give 250. The audio gap of
// 312.4 reads 312.
TEST(EvaluateHealth, WarningTextsCarryTheMeasuredValues) {
    HealthState state;
    HealthSample s;
    s.fps = 30;
    s.write_avg_ms = 60;
    s.frame_gap_max_ms = 250.5;
    s.audio_gap_max_ms = 312.4;
    auto actions = evaluate_health(s, state);
    // Fatal on purpose: the checks below index up to 3.
    ASSERT_EQ(actions.size(), 4u);
    EXPECT_EQ(actions[0].warning,
              (StreamWarning{"upload-backpressure", "upload",
                             "Your network upload can't keep up with the stream. Try lowering quality."}));
    EXPECT_EQ(actions[1].warning,
              (StreamWarning{
                  "encoder-overloaded", "capture",
                  "Encoder is dropping frames (30/60 fps). Your CPU or GPU may be busy \u2014 try lowering quality."}));
    EXPECT_EQ(
        actions[2].warning,
        (StreamWarning{"capture-stall", "capture",
                       "Screen capture briefly stalled (251 ms gap). Possibly a display change or driver hiccup."}));
    EXPECT_EQ(actions[3].warning,
              (StreamWarning{"audio-stall", "capture", "Audio capture briefly stalled (312 ms gap)."}));
    EXPECT_EQ(network_disconnected_warning(),
              (StreamWarning{"network-disconnected", "network",
                             "Network connection dropped \u2014 trying to recover\u2026"}));
}

// Counters are in microseconds, the sample in milliseconds. The write average divides by the
// number of units: 125000 us over 50 units is 2500 us, or 2.5 ms. The gaps keep their fraction, so
// 20999 us stays 20.999 and rounding is left to the text.
TEST(HealthSample, BuiltFromOneSecondOfCounters) {
    CounterSnapshot c;
    c.video_units = 50;
    c.video_write_us_sum = 125000;
    c.video_gap_us_max = 250500;
    c.audio_gap_us_max = 20999;
    auto s = health_sample(c);
    EXPECT_EQ(s.fps, 50u);
    EXPECT_EQ(s.target_fps, 60u);
    EXPECT_DOUBLE_EQ(s.write_avg_ms, 2.5);
    EXPECT_DOUBLE_EQ(s.frame_gap_max_ms, 250.5);
    EXPECT_DOUBLE_EQ(s.audio_gap_max_ms, 20.999);
}

// The values sit where rounding shows. Sizes are divided by 1024 and cut, not rounded: 1,000,000
// bytes give 976 kB and 90,000 give 87. Times are rounded when printed: an audio maximum of 460 us
// reads 0.5 ms and a gap of 21600 us reads 22 ms. Video averages have one decimal, audio averages
// two, so 123 us reads 0.12.
TEST(StatsLine, ExactFormat) {
    CounterSnapshot busy;
    busy.video_units = 60;
    busy.video_keyframes = 1;
    busy.video_bytes = 1'000'000;
    busy.video_unit_bytes_max = 90'000;
    busy.video_write_us_sum = 60 * 350;
    busy.video_write_us_max = 1250;
    busy.video_gap_us_min = 15900;
    busy.video_gap_us_max = 17450;
    busy.audio_packets = 50;
    busy.audio_bytes = 40'000;
    busy.audio_write_us_sum = 50 * 123;
    busy.audio_write_us_max = 460;
    busy.audio_gap_us_max = 21600;
    EXPECT_EQ(format_stats_line(busy),
              "[OrvelStream] stats: video 60 fps (1 key, 976 kB/s, max-frame 87 kB, dt 15.9-17.4 ms, write 0.3/1.2 ms "
              "avg/max) | audio 50 pkts/s (39 kB/s, write 0.12/0.5 ms avg/max, recv-gap-max 22 ms)");

    CounterSnapshot idle;  // a second without anything: initial minimum and empty averages print as 0
    EXPECT_EQ(format_stats_line(idle),
              "[OrvelStream] stats: video 0 fps (0 key, 0 kB/s, max-frame 0 kB, dt 0.0-0.0 ms, write 0.0/0.0 ms "
              "avg/max) | audio 0 pkts/s (0 kB/s, write 0.00/0.0 ms avg/max, recv-gap-max 0 ms)");
}

// Estimate and queue are rounded to whole numbers: 2450.4 reads 2450 and 12.6 reads 13. An
// estimate of 100000 is printed as "no limit" instead of a figure, and the last field only adds
// the closing note.
TEST(StatsLine, TheRateLineOfAnAdaptingStream) {
    EXPECT_EQ(format_rate_line({2450.4, 2150, 60, 12.6, 128, false}),
              "[OrvelStream] rate: estimate 2450 kbit/s, encoder 2150 kbit/s at 60 fps, queue 13 ms, audio 128 kbit/s");
    EXPECT_EQ(format_rate_line({100000, 8000, 60, 0, 256, false}),
              "[OrvelStream] rate: estimate no limit, encoder 8000 kbit/s at 60 fps, queue 0 ms, audio 256 kbit/s");
    EXPECT_EQ(format_rate_line({90, 100, 15, 180, 64, true}),
              "[OrvelStream] rate: estimate 90 kbit/s, encoder 100 kbit/s at 15 fps, queue 180 ms, audio 64 kbit/s "
              "(at its floor)");
}

// The flag belongs to the session and is passed to each call. The first call sets it, logs and
// emits; a later one finds it set and does neither, so the first cause is the one kept.
TEST(StreamEvents, ErrorIsReportedOncePerSessionAndNeverAfterAStop) {
    orvel::log::Capture logs;
    RecordingSink sink;
    std::atomic<bool> done{false};
    emit_stream_error(sink, done, "video pipeline stopped unexpectedly");
    emit_stream_error(sink, done, "audio pipeline stopped unexpectedly");
    EXPECT_TRUE(done.load());
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].name, "stream://error");
    EXPECT_EQ(sink.events[0].payload, nlohmann::json("video pipeline stopped unexpectedly"));
    EXPECT_EQ(logs.count("[OrvelStream] stream error: video pipeline stopped unexpectedly"), 1u);
    EXPECT_FALSE(logs.contains("audio pipeline"));

    RecordingSink after_stop;
    // A stop sets the same flag, which is how errors from pipelines shutting down afterwards stay
    // quiet.
    std::atomic<bool> stopped{true};  // the user's stop came first
    emit_stream_error(after_stop, stopped, "video pipeline stopped unexpectedly");
    EXPECT_TRUE(after_stop.events.empty());
}

// Six threads race for one flag, so testing and setting it must be a single atomic step; a
// separate load and store could let two through. Fifty rounds give such a race more chances to
// appear. Which text wins is left open.
TEST(StreamEvents, ConcurrentErrorsReportExactlyOne) {
    for (int round = 0; round < 50; ++round) {
        RecordingSink sink;
        std::atomic<bool> done{false};
        std::vector<std::thread> tasks;
        for (int t = 0; t < 6; ++t) {
            // The index is captured by value because the loop goes on changing it while the
            // threads run.
            tasks.emplace_back([&, t] { emit_stream_error(sink, done, t % 2 ? "a" : "b"); });
        }
        // Joined before the count is taken, so a late second event cannot slip past the check.
        for (auto& t : tasks) t.join();
        EXPECT_EQ(sink.snapshot().size(), 1u);
    }
}

// The two payloads differ in shape: a warning is an object, a clear is just the id as a JSON
// string, which has to equal the id of the raised warning.
TEST(StreamEvents, WarningAndClearPayloadsAndLogLines) {
    orvel::log::Capture logs;
    RecordingSink sink;
    emit_stream_warning(sink, network_disconnected_warning());
    emit_warning_clear(sink, "network-disconnected");
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].name, "stream://warning");
    EXPECT_EQ(sink.events[0].payload,
              (nlohmann::json{{"id", "network-disconnected"},
                              {"category", "network"},
                              {"message", "Network connection dropped \u2014 trying to recover\u2026"}}));
    // The size is checked apart from the content to state that the object has three keys and no
    // extras.
    EXPECT_EQ(sink.events[0].payload.size(), 3u);
    EXPECT_EQ(sink.events[1].name, "stream://warning-clear");
    EXPECT_EQ(sink.events[1].payload, nlohmann::json("network-disconnected"));
    EXPECT_EQ(logs.count("[OrvelStream] stream warning [network] network-disconnected: Network connection dropped "
                         "\u2014 trying to recover\u2026"),
              1u);
    EXPECT_EQ(logs.count("[OrvelStream] stream warning cleared: network-disconnected"), 1u);
}

// Refusal does not undo anything: the error sets the flag although nobody received it, so the next
// error is dropped and not tried as a replacement. Each refused event leaves one log line with its
// name and the sink's text.
TEST(StreamEvents, AnEventThatCannotBeDeliveredIsLoggedAndTheErrorStillEndsTheSession) {
    orvel::log::Capture logs;
    RecordingSink sink;
    sink.refuse_with = "no page of the app is showing";
    std::atomic<bool> done{false};
    emit_stream_warning(sink, upload_backpressure_warning());
    emit_warning_clear(sink, "upload-backpressure");
    emit_stream_error(sink, done, "audio pipeline stopped unexpectedly");
    emit_stream_error(sink, done, "video pipeline stopped unexpectedly");  // the second one: nothing at all

    EXPECT_TRUE(done.load());
    EXPECT_EQ(logs.count("[OrvelStream] failed to emit stream://warning: no page of the app is showing"), 1u);
    EXPECT_EQ(logs.count("[OrvelStream] failed to emit stream://warning-clear: no page of the app is showing"), 1u);
    EXPECT_EQ(logs.count("[OrvelStream] failed to emit stream://error: no page of the app is showing"), 1u);
    // The cause is logged as well as the failed delivery; without it the log would not say why the
    // session ended.
    EXPECT_EQ(logs.count("[OrvelStream] stream error: audio pipeline stopped unexpectedly"), 1u);
    // Searches the whole captured log, so the second error may leave neither its own line nor a
    // delivery failure that mentions it.
    EXPECT_FALSE(logs.contains("video pipeline"));
}
