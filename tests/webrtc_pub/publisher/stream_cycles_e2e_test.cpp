// A program that stays open for days starts and stops many streams: each stop must give back what
// its start took. Twenty real streams (capture, encoders, webrtcbin, WHIP) are started and stopped
// in this process through the stream commands, each to a fresh werift receiver, on a virtual
// desktop; afterwards the process holds what it held after the first one.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/log.h"
#include "core/memory_policy.h"
#include "support/desktop.h"
#include "webrtc_pub/publisher/stream_cycles.h"
#include "webrtc_pub/publisher_session.h"

namespace {

using namespace std::chrono_literals;
namespace ot = orvel::testing;

class StreamCyclesE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        orvel::return_large_buffers_to_the_system();  // as the program does at start-up
        // Twenty streams' info lines would bury a failure's message; warnings still show.
        if (!std::getenv("ORVELSTREAM_LOG")) orvel::log::init_with("warn", "never");
        auto desktop = ot::StreamingDesktop::start(1280, 720);
        ASSERT_TRUE(desktop.ok()) << desktop.error().full_text();
        desktop_ = std::move(desktop).value().release();
    }
    static void TearDownTestSuite() { delete desktop_; }

    static ot::StreamingDesktop* desktop_;
};
ot::StreamingDesktop* StreamCyclesE2e::desktop_ = nullptr;

TEST_F(StreamCyclesE2e, TwentyStartsAndStopsLeaveTheProcessWhereTheFirstLeftIt) {
    // GLib keeps idle pool threads for reuse (GStreamer's streaming threads among them); without
    // that cache a thread still there after a stop is one that something forgot to end.
    g_thread_pool_set_max_unused_threads(0);
    const auto backend = orvel::webrtc_pub::PublisherBackend::real();
    // The longest a start may take: both first-media waits run at once, then the WHIP request.
    const double start_limit_ms =
        static_cast<double>((backend.first_media_limit + backend.post_options.time_limit).count());
    orvel::webrtc_pub::WebrtcPublisher publisher(backend);
    orvel::commands::StreamState state;

    ot::CycleOptions options;
    options.cycles = 20;
    const auto records = ot::run_stream_cycles(publisher, state, options);
    ASSERT_EQ(records.size(), 20u);

    for (const auto& r : records) {
        SCOPED_TRACE("cycle " + std::to_string(r.cycle));
        EXPECT_TRUE(r.error.empty()) << r.error;
        EXPECT_TRUE(r.started);
        EXPECT_TRUE(r.media_arrived);
        EXPECT_TRUE(r.delete_received);
        EXPECT_EQ(r.stream_errors, 0u);
        EXPECT_LE(r.start_ms, start_limit_ms);
    }
    EXPECT_FALSE(state.holds_session());

    // The first cycle started what lives for the rest of the process (GStreamer's registry, the
    // resolver, malloc's arenas); every later cycle must give back all it took.
    const ot::ProcessLevel first = records.front().after;
    ot::ProcessLevel last = records.back().after;
    for (int i = 0; i < 100 && (last.threads > first.threads || last.fds > first.fds); ++i) {
        std::this_thread::sleep_for(50ms);
        last = ot::process_level();
    }
    EXPECT_EQ(last.threads, first.threads) << ot::thread_name_list();
    EXPECT_EQ(last.fds, first.fds);
    // What malloc has handed out and not had back: a buffer, a packet or an element left behind by
    // each stream would add up over nineteen more streams. (The system libraries keep about 1 kB
    // a stream; the allowance is for that and for what is cached once.)
    EXPECT_LE(last.heap_kb, first.heap_kb + 1024)
        << "first cycle " << first.heap_kb << " kB in use, last " << last.heap_kb << " kB";
    // The resident size also counts freed memory that malloc keeps for reuse (a few MB that come
    // and go), so only a large leak, such as an encoder or a pipeline per stream, shows here.
    EXPECT_LE(last.rss_kb, first.rss_kb + 30 * 1024)
        << "first cycle " << first.rss_kb / 1024 << " MB, last " << last.rss_kb / 1024 << " MB";
    for (const auto& r : records) {
        std::printf("cycle %2d: threads %d, fds %d, RSS %.1f MB, heap in use %.2f MB, start %.0f ms, stop %.0f ms\n",
                    r.cycle, r.after.threads, r.after.fds, static_cast<double>(r.after.rss_kb) / 1024.0,
                    static_cast<double>(r.after.heap_kb) / 1024.0, r.start_ms, r.stop_ms);
    }
}

}  // namespace
