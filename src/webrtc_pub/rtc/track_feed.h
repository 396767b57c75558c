// Carries one track's RTP packets into webrtcbin from the program's own threads.
//
// A packet goes down on the writer's thread when nothing waits ahead of it and the pace lets it go
// now; only a packet that must wait is queued, for a thread of the feed's own to send at the pace.
// An appsrc would hand every packet to a streaming thread of its own: one more thread woken for
// each packet, most of them the lone packet of an unchanged picture or of 20 ms of sound.
//
// Threads: `send` from one writer at a time, `resend` and `set_caps` from any thread; none waits
// for the pace, only for a buffer already on its way down. One buffer or event goes down at a
// time, in order, and whoever sends a buffer runs `Hooks::leaving` for it first.
#pragma once

#include <gst/gst.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"

namespace orvel::rtc {

class TrackFeed {
public:
    struct Hooks {
        // Under the feed's lock, for the packet of `bytes` due next, with `queued_bytes` waiting
        // behind it: 0 to let it go now (counted as sent at the pace), or how long to wait before
        // asking again. Absent: nothing waits for a pace.
        std::function<uint64_t(size_t bytes, uint64_t queued_bytes)> pace;
        // Just before a buffer goes down, on the thread that sends it (may replace the buffer).
        std::function<void(GstBuffer*& buffer)> leaving;
    };

    struct Options {
        std::string stream_id;      // the stream-start event's
        GstElement* report_to;      // posts a flow error on this element's bus (not owned)
        uint64_t max_queued_bytes;  // past it, resent packets push out the oldest queued
        // The name (a literal) of the thread that sends what waits, started with the feed. None:
        // nothing ever waits in a queue (nor for a pace); a packet only waits for the one before
        // it to be on its way.
        const char* drain_thread;
    };

    // Links a pad of ours to `sink` (not taken) and announces `caps` on it.
    static Result<std::unique_ptr<TrackFeed>> create(GstPad* sink, GstCaps* caps, Options options, Hooks hooks);
    ~TrackFeed();

    TrackFeed(const TrackFeed&) = delete;
    TrackFeed& operator=(const TrackFeed&) = delete;

    // Takes the buffer: sends it now or queues it behind what waits. Not OK only for a buffer sent
    // at once that the pipeline refused.
    GstFlowReturn send(GstBuffer* buffer);
    // Takes the buffer and queues it behind what waits, dropping the oldest past the limit (sends
    // it as `send` does where nothing queues).
    void resend(GstBuffer* buffer);

    uint64_t queued_bytes() const;
    GstCaps* caps() const;  // a new reference
    void set_caps(GstCaps* caps);
    // The pace may let the head go sooner: look again now.
    void wake();
    // Joins the thread and drops what is queued; later packets are dropped too.
    void close();

private:
    TrackFeed(GstPad* pad, Options options, Hooks hooks);
    void drain();
    bool queues() const { return options_.drain_thread != nullptr; }
    GstFlowReturn push(GstBuffer* buffer);
    void drop_queued();

    GstPad* pad_;
    const Options options_;
    const Hooks hooks_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<GstBuffer*> queue_;  // under mu_
    uint64_t queued_bytes_ = 0;     // under mu_
    bool busy_ = false;             // a buffer is on its way down; under mu_
    bool closed_ = false;           // under mu_
    bool reported_ = false;         // a flow error went to the bus; under mu_
    std::mutex join_mu_;
    std::thread thread_;
};

}  // namespace orvel::rtc
