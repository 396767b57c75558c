// The track feed against a plain GStreamer sink pad that records what reaches it: which thread
// sent each buffer, in what order, and what the pace and the limits let through.
#include "webrtc_pub/rtc/track_feed.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/wait.h"

using namespace orvel;
using namespace orvel::rtc;
using namespace std::chrono_literals;

namespace {

struct Arrival {
    uint8_t tag;  // the buffer's first byte
    std::thread::id thread;
};

GstFlowReturn record(GstPad* pad, GstObject*, GstBuffer* buffer);

// A sink pad with a chain function: records each buffer, answers with `answer`.
struct RecordingSink {
    RecordingSink() {
        gst_init(nullptr, nullptr);
        pipeline = gst_pipeline_new(nullptr);
        gst_object_ref_sink(pipeline);
        pad = gst_pad_new("sink", GST_PAD_SINK);
        gst_object_ref_sink(pad);
        g_object_set_data(G_OBJECT(pad), "recording-sink", this);
        gst_pad_set_chain_function(pad, &record);
        gst_pad_set_active(pad, TRUE);
    }
    ~RecordingSink() {
        gst_pad_set_active(pad, FALSE);
        gst_object_unref(pad);
        gst_object_unref(pipeline);
    }

    std::vector<Arrival> arrivals() {
        std::lock_guard lock(mu);
        return got;
    }
    // Error messages posted on the pipeline's bus so far.
    int errors() {
        int n = 0;
        GstBus* bus = gst_element_get_bus(pipeline);
        while (GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
            ++n;
            gst_message_unref(msg);
        }
        gst_object_unref(bus);
        return n;
    }

    GstElement* pipeline;
    GstPad* pad;
    std::mutex mu;
    std::vector<Arrival> got;
    std::atomic<GstFlowReturn> answer{GST_FLOW_OK};
};

GstFlowReturn record(GstPad* pad, GstObject*, GstBuffer* buffer) {
    auto* sink = static_cast<RecordingSink*>(g_object_get_data(G_OBJECT(pad), "recording-sink"));
    GstMapInfo map;
    uint8_t tag = 0;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        tag = map.size > 0 ? map.data[0] : 0;
        gst_buffer_unmap(buffer, &map);
    }
    gst_buffer_unref(buffer);
    std::lock_guard lock(sink->mu);
    sink->got.push_back({tag, std::this_thread::get_id()});
    return sink->answer.load();
}

GstBuffer* packet(uint8_t tag, size_t bytes = 100) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    gst_buffer_memset(buffer, 0, tag, bytes);
    return buffer;
}

std::unique_ptr<TrackFeed> feed_into(RecordingSink& sink, TrackFeed::Hooks hooks, uint64_t max_queued = 1000,
                                     const char* drain_thread = "orvelstream-tfeed") {
    GstCaps* caps = gst_caps_from_string("application/x-rtp,media=video,payload=96,clock-rate=90000");
    auto feed = TrackFeed::create(
        sink.pad, caps,
        {.stream_id = "test", .report_to = sink.pipeline, .max_queued_bytes = max_queued, .drain_thread = drain_thread},
        std::move(hooks));
    gst_caps_unref(caps);
    EXPECT_TRUE(feed.ok()) << (feed.ok() ? "" : feed.error().full_text());
    return feed.ok() ? std::move(*feed) : nullptr;
}

std::vector<uint8_t> tags(const std::vector<Arrival>& arrivals) {
    std::vector<uint8_t> out;
    for (const auto& a : arrivals) out.push_back(a.tag);
    return out;
}

}  // namespace

// Nothing waiting and the pace willing: each packet goes down on the writer's own thread, with
// the caps announced first. Once the pace holds one back, the later ones queue behind it and the
// feed's thread sends them all, in order, when the pace lets them go; `leaving` sees every one.
TEST(TrackFeed, PacketsGoStraightDownUnlessThePaceHoldsThemAndNeverOvertakeEachOther) {
    RecordingSink sink;
    std::atomic<bool> hold{false};
    std::vector<uint8_t> left;
    TrackFeed::Hooks hooks;
    hooks.pace = [&](size_t, uint64_t) -> uint64_t { return hold.load() ? 1'000'000 : 0; };
    hooks.leaving = [&](GstBuffer*& buffer) {
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
        left.push_back(map.data[0]);
        gst_buffer_unmap(buffer, &map);
    };
    auto feed = feed_into(sink, hooks);
    ASSERT_TRUE(feed);

    for (uint8_t tag : {1, 2, 3}) EXPECT_EQ(feed->send(packet(tag)), GST_FLOW_OK);
    auto arrived = sink.arrivals();
    ASSERT_EQ(tags(arrived), (std::vector<uint8_t>{1, 2, 3}));
    for (const auto& a : arrived) EXPECT_EQ(a.thread, std::this_thread::get_id());
    GstCaps* caps = gst_pad_get_current_caps(sink.pad);
    ASSERT_NE(caps, nullptr);
    gst_caps_unref(caps);

    hold = true;
    for (uint8_t tag : {4, 5}) EXPECT_EQ(feed->send(packet(tag)), GST_FLOW_OK);
    feed->resend(packet(6));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(sink.arrivals().size(), 3u);
    EXPECT_EQ(feed->queued_bytes(), 300u);
    hold = false;
    // Released: a packet sent now still waits its turn behind the queued ones.
    EXPECT_EQ(feed->send(packet(7)), GST_FLOW_OK);
    ASSERT_TRUE(orvel::testing::wait_until([&] { return sink.arrivals().size() == 7; }, 5s));
    arrived = sink.arrivals();
    EXPECT_EQ(tags(arrived), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    for (size_t i = 3; i < 7; ++i) EXPECT_NE(arrived[i].thread, std::this_thread::get_id()) << i;
    EXPECT_EQ(left, tags(arrived));
    EXPECT_EQ(feed->queued_bytes(), 0u);
}

// Resends beyond the limit push out the oldest queued packets; a close drops what is still
// queued, returns at once although the pace holds the head, and later packets are refused.
TEST(TrackFeed, TheQueueKeepsItsLimitAndACloseDropsWhatWaits) {
    RecordingSink sink;
    TrackFeed::Hooks hooks;
    hooks.pace = [](size_t, uint64_t) -> uint64_t { return 1'000'000'000; };
    auto feed = feed_into(sink, hooks, /*max_queued=*/250);
    ASSERT_TRUE(feed);
    for (uint8_t tag : {1, 2, 3, 4}) feed->resend(packet(tag));
    EXPECT_EQ(feed->queued_bytes(), 200u);

    const auto before = std::chrono::steady_clock::now();
    feed->close();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(feed->queued_bytes(), 0u);
    EXPECT_EQ(feed->send(packet(5)), GST_FLOW_FLUSHING);
    EXPECT_TRUE(sink.arrivals().empty());
}

// Without a queue, writers on two threads (a packet and a resend at once) take turns: every packet
// goes down on its own writer's thread, in each writer's order, and none is lost.
TEST(TrackFeed, WithoutAQueueEachPacketGoesDownOnItsWritersThreadInTurn) {
    RecordingSink sink;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    TrackFeed::Hooks hooks;
    hooks.leaving = [&](GstBuffer*&) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        inside.fetch_sub(1);
    };
    auto feed = feed_into(sink, hooks, 1000, nullptr);
    ASSERT_TRUE(feed);
    std::thread other([&] {
        for (int i = 0; i < 200; ++i) feed->resend(packet(2));
    });
    for (int i = 0; i < 200; ++i) EXPECT_EQ(feed->send(packet(1)), GST_FLOW_OK);
    other.join();
    const auto arrived = sink.arrivals();
    ASSERT_EQ(arrived.size(), 400u);
    for (const auto& a : arrived) EXPECT_EQ(a.thread == std::this_thread::get_id(), a.tag == 1);
    EXPECT_FALSE(overlapped) << "two packets went down at once";
    EXPECT_EQ(feed->queued_bytes(), 0u);
}

// A sink that refuses the stream: the writer gets the refusal, and the pipeline's bus one error
// however many packets follow.
TEST(TrackFeed, ARefusedStreamIsOneErrorOnTheBus) {
    RecordingSink sink;
    auto feed = feed_into(sink, {});
    ASSERT_TRUE(feed);
    sink.answer = GST_FLOW_NOT_NEGOTIATED;
    EXPECT_EQ(feed->send(packet(1)), GST_FLOW_NOT_NEGOTIATED);
    EXPECT_EQ(feed->send(packet(2)), GST_FLOW_NOT_NEGOTIATED);
    EXPECT_EQ(sink.errors(), 1);
    sink.answer = GST_FLOW_FLUSHING;
    EXPECT_EQ(feed->send(packet(3)), GST_FLOW_FLUSHING);
    EXPECT_EQ(sink.errors(), 0);
}
