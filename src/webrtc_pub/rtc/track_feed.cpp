/*
 * Moves buffers to one pad by two ways: straight down on the caller's thread, or through a queue
 * that the drain thread empties at the pace. Both ways share mu_, which guards the queue and the
 * flags, and busy_, which reserves the pad while mu_ is released for the push. Closing sets a flag
 * that turns later packets away, then joins the thread, then drops what is left.
 */
#include "webrtc_pub/rtc/track_feed.h"

#include <algorithm>
#include <chrono>

#include "core/named_thread.h"

namespace orvel::rtc {

namespace {

// A waiting head looks again at least this often: the rate may rise meanwhile.
constexpr uint64_t kLongestPaceWaitNs = 20'000'000;

}  // namespace

Result<std::unique_ptr<TrackFeed>> TrackFeed::create(GstPad* sink, GstCaps* caps, Options options, Hooks hooks) {
    GstPad* pad = gst_pad_new(nullptr, GST_PAD_SRC);
    if (!pad) return Error("cannot create a pad for the track");
    // A new pad's reference is floating; taking it makes the pad ours, so one unref gives it up,
    // on a failed link here or later in the destructor.
    gst_object_ref_sink(pad);
    gst_pad_set_active(pad, TRUE);
    if (const GstPadLinkReturn linked = gst_pad_link(pad, sink); linked != GST_PAD_LINK_OK) {
        gst_object_unref(pad);
        return Error(std::string("cannot link the track to webrtcbin: ") + gst_pad_link_get_name(linked));
    }
    // Sticky events: the pad keeps them and sends whichever did not get through before the next
    // buffer, so a sink that is not ready yet still gets them in order.
    gst_pad_push_event(pad, gst_event_new_stream_start(options.stream_id.c_str()));
    gst_pad_push_event(pad, gst_event_new_caps(caps));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(pad, gst_event_new_segment(&segment));

    // From here the feed owns the pad: if the thread does not start, destroying the feed unlinks
    // and releases it. The thread holds a plain pointer to the feed, which stays valid because the
    // destructor joins it first.
    std::unique_ptr<TrackFeed> feed(new TrackFeed(pad, std::move(options), std::move(hooks)));
    if (!feed->queues()) return feed;
    auto thread = start_named_thread(feed->options_.drain_thread, [f = feed.get()] { f->drain(); });
    if (!thread) return thread.error().context(std::string("cannot start ") + feed->options_.drain_thread);
    feed->thread_ = std::move(*thread);
    return feed;
}

TrackFeed::TrackFeed(GstPad* pad, Options options, Hooks hooks)
    : pad_(pad), options_(std::move(options)), hooks_(std::move(hooks)) {}

TrackFeed::~TrackFeed() {
    close();
    gst_pad_set_active(pad_, FALSE);
    if (GstPad* peer = gst_pad_get_peer(pad_)) {
        gst_pad_unlink(pad_, peer);
        gst_object_unref(peer);
    }
    gst_object_unref(pad_);
}

GstFlowReturn TrackFeed::send(GstBuffer* buffer) {
    std::unique_lock lock(mu_);
    if (!queues()) cv_.wait(lock, [&] { return closed_ || !busy_; });
    if (closed_) {
        gst_buffer_unref(buffer);
        return GST_FLOW_FLUSHING;
    }
    const size_t bytes = gst_buffer_get_size(buffer);
    // The pace is asked last because its 0 counts the packet as sent. Asked while others are
    // ahead, it would charge a packet that is then queued, and drain() would charge it again.
    if (queue_.empty() && !busy_ && (!hooks_.pace || hooks_.pace(bytes, 0) == 0)) {
        busy_ = true;
        // The lock must be free here: push() takes mu_ itself after a flow error, and other
        // threads can queue packets meanwhile.
        lock.unlock();
        const GstFlowReturn sent = push(buffer);
        lock.lock();
        busy_ = false;
        cv_.notify_all();  // the drain thread, or a packet waiting for this one
        return sent;
    }
    // From here the writer only hears OK; if the pipeline later refuses the packet, push() reports
    // that on the bus.
    queue_.push_back(buffer);
    queued_bytes_ += bytes;
    cv_.notify_all();
    return GST_FLOW_OK;
}

void TrackFeed::resend(GstBuffer* buffer) {
    if (!queues()) {
        (void)send(buffer);
        return;
    }
    std::lock_guard lock(mu_);
    if (closed_) {
        gst_buffer_unref(buffer);
        return;
    }
    queue_.push_back(buffer);
    queued_bytes_ += gst_buffer_get_size(buffer);
    // The newest packet stays even if it alone is past the limit. With a limit of 3000 and 2400
    // bytes queued, adding 1200 makes 3600, so a 1200-byte head is dropped. send() does not trim,
    // so the queue can stand above the limit until the next resend.
    while (queued_bytes_ > options_.max_queued_bytes && queue_.size() > 1) {
        queued_bytes_ -= gst_buffer_get_size(queue_.front());
        gst_buffer_unref(queue_.front());
        queue_.pop_front();
    }
    cv_.notify_all();
}

uint64_t TrackFeed::queued_bytes() const {
    std::lock_guard lock(mu_);
    return queued_bytes_;
}

GstCaps* TrackFeed::caps() const { return gst_pad_get_current_caps(pad_); }

// An event goes down the pad like a buffer: one thing at a time.
void TrackFeed::set_caps(GstCaps* caps) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !busy_; });
    if (closed_) return;
    busy_ = true;
    lock.unlock();
    // The caps do not queue: packets still waiting in queue_ go down after them, under the new
    // caps.
    gst_pad_push_event(pad_, gst_event_new_caps(caps));
    lock.lock();
    busy_ = false;
    cv_.notify_all();
}

void TrackFeed::wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
}

void TrackFeed::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    {
        // The join has a mutex of its own: drain() needs mu_ to wake and see closed_, so joining
        // under mu_ would never end. A second caller waits here, then finds nothing to join. The
        // drain thread itself must not call this.
        std::lock_guard join(join_mu_);
        if (thread_.joinable()) thread_.join();
    }
    std::lock_guard lock(mu_);
    drop_queued();
}

void TrackFeed::drain() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return closed_ || (!queue_.empty() && !busy_); });
        if (closed_) return;
        // The head is only looked at until the pace lets it go. While it waits the lock is free
        // and resend() may drop it, so each round reads the head and its size afresh.
        GstBuffer* head = queue_.front();
        const size_t bytes = gst_buffer_get_size(head);
        if (hooks_.pace) {
            if (const uint64_t wait = hooks_.pace(bytes, queued_bytes_ - bytes); wait != 0) {
                // A notify ends the wait early, and the cap splits long ones: a wait of 50 ms is
                // asked again after 20.
                cv_.wait_for(lock, std::chrono::nanoseconds(std::min(wait, kLongestPaceWaitNs)));
                continue;
            }
        }
        queue_.pop_front();
        queued_bytes_ -= bytes;
        busy_ = true;
        lock.unlock();
        (void)push(head);
        lock.lock();
        busy_ = false;
    }
}

GstFlowReturn TrackFeed::push(GstBuffer* buffer) {
    // The hook may put another buffer in place of this one. The push then takes the reference
    // whatever it returns, so the buffer must not be touched afterwards.
    if (hooks_.leaving) hooks_.leaving(buffer);
    const GstFlowReturn sent = gst_pad_push(pad_, buffer);
    // What a source element does with a refused buffer: a stream that cannot go on is an error on
    // the bus, once; a flushing pipeline is closing and says so itself.
    if (sent == GST_FLOW_NOT_LINKED || sent < GST_FLOW_EOS) {
        // NOT_LINKED (-1) and codes below EOS (-3), such as NOT_NEGOTIATED (-4) and ERROR (-5),
        // come here; FLUSHING (-2) and EOS only go back to the caller.
        bool first = false;
        {
            std::lock_guard lock(mu_);
            first = !reported_ && !closed_;
            reported_ = true;
        }
        if (first && options_.report_to) {
            const std::string text = options_.stream_id + ": streaming stopped, reason " + gst_flow_get_name(sent);
            GError* err = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, text.c_str());
            gst_element_post_message(options_.report_to,
                                     gst_message_new_error(GST_OBJECT(options_.report_to), err, nullptr));
            g_error_free(err);
        }
    }
    return sent;
}

void TrackFeed::drop_queued() {
    for (GstBuffer* buffer : queue_) gst_buffer_unref(buffer);
    queue_.clear();
    queued_bytes_ = 0;
}

}  // namespace orvel::rtc
