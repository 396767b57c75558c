/*
 * Receives screen-cast pictures from PipeWire and copies them into buffers picked by a
 * LatestFrameSlot. connect() builds the loop, context, core and stream, then waits until
 * on_param_changed has settled a format and allocated the buffers. From then on on_process keeps
 * the newest buffer and take() copies it, draws the cursor in if asked, and publishes its index.
 * Impl's mutex guards what the PipeWire thread shares with callers, chiefly the negotiated format
 * and the reason for the end. The destructor stops the thread before it frees what the callbacks
 * use.
 */
#include "capture/pipewire/screen_stream.h"

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/cursor_composite.h"
#include "capture/pipewire/frame_copy.h"
#include "core/log.h"

namespace orvel::pipewire {

namespace {

// Room for cursor images up to this size in the cursor metadata.
constexpr int kCursorMaxSide = 256;
// Bytes of a cursor block for a square image at 4 bytes a pixel: the two headers plus, for side
// 64, 64 * 64 * 4 = 16384 bytes, or 262144 for side 256.
constexpr size_t cursor_meta_size(int side) {
    return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + static_cast<size_t>(side) * side * 4;
}

// Just the byte order of the colours counts here, so the formats with alpha map to the same value
// as those without. The answer for other formats is empty, which callers treat as unreadable. Both
// the stream format and the cursor bitmap go through it.
std::optional<PixelOrder> order_of(uint32_t format) {
    switch (format) {
        case SPA_VIDEO_FORMAT_BGRx:
        case SPA_VIDEO_FORMAT_BGRA: return PixelOrder::Bgrx;
        case SPA_VIDEO_FORMAT_RGBx:
        case SPA_VIDEO_FORMAT_RGBA: return PixelOrder::Rgbx;
        default: return std::nullopt;
    }
}

void ensure_pipewire_initialised() {
    // The flag is shared by the whole process, so repeated or simultaneous connect() calls run
    // pw_init once, and a second caller waits until the first is through.
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Frees the aligned picture buffers.
struct AlignedFree {
    // Memory from std::aligned_alloc has to go back through std::free; the default deleter's
    // delete would be undefined behaviour.
    void operator()(uint8_t* p) const { std::free(p); }
};

}  // namespace

// The callbacks get a pointer to this object as their data, so it must keep its address while the
// listeners are installed. It lives behind a unique_ptr, which sees to that.
struct ScreenStream::Impl {
    ScreenStream* owner = nullptr;
    // Borrowed, not owned: the slot has to outlive the stream, because take() writes to it until
    // teardown() has stopped the thread.
    LatestFrameSlot* slot = nullptr;
    bool draw_cursor = false;

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    // PipeWire links these hooks into its own listener lists, so they must stay in place until
    // spa_hook_remove takes them out.
    spa_hook core_listener{};
    spa_hook stream_listener{};

    // Written on the PipeWire thread, read by the pacing loop through the slot's indices.
    std::vector<std::unique_ptr<uint8_t, AlignedFree>> buffers;
    // Size of the output buffers, fixed by the first format, while frame_width and frame_height
    // follow each later one. The rows have no padding: a width of 1920 gives a stride of 7680.
    int width = 0;
    int height = 0;
    int stride = 0;

    // Negotiation: the current format, and the first one (which fixes the size).
    std::mutex mutex;
    std::condition_variable negotiated_cv;
    // Set under the same lock that covers the buffer allocation, so whoever sees it true under the
    // mutex also finds the sizes and buffers in place.
    bool negotiated = false;
    std::optional<Error> end;
    bool streaming_seen = false;
    PixelOrder order = PixelOrder::Bgrx;
    int frame_width = 0;
    int frame_height = 0;

    // Cursor metadata mode: the last picture without the cursor, and the cursor itself.
    std::vector<uint8_t> clean;
    bool clean_valid = false;
    // Kept from one buffer to the next, because the metadata may bring a new position without a
    // new image.
    std::vector<uint32_t> cursor_argb;
    int cursor_w = 0, cursor_h = 0, cursor_hot_x = 0, cursor_hot_y = 0;
    int cursor_x = 0, cursor_y = 0;
    bool cursor_visible = false;

    // Records why the stream ended and wakes connect(). The first reason wins: a broken connection
    // followed by a disconnected stream still reports the connection. It takes the mutex itself,
    // so callers must not hold it.
    void finish(Error why) {
        {
            std::lock_guard lock(mutex);
            if (!end) end = std::move(why);
        }
        negotiated_cv.notify_all();
    }

    static void on_core_error(void* data, uint32_t id, int /*seq*/, int res, const char* message) {
        auto* self = static_cast<Impl*>(data);
        // Errors on other objects of the connection do not end the capture here; only one on the
        // core itself does.
        if (id != PW_ID_CORE) return;
        const std::string text = message != nullptr ? message : spa_strerror(res);
        self->finish(Error("the PipeWire connection broke", Error(text)));
        pw_thread_loop_signal(self->loop, false);
    }

    // Both an error and a disconnect end the stream for good. teardown() removes the listener
    // before it disconnects, so an ordinary shutdown does not come through here.
    static void on_state_changed(void* data, pw_stream_state /*old*/, pw_stream_state state, const char* error) {
        auto* self = static_cast<Impl*>(data);
        if (state == PW_STREAM_STATE_STREAMING || state == PW_STREAM_STATE_PAUSED) {
            std::lock_guard lock(self->mutex);
            if (state == PW_STREAM_STATE_STREAMING) self->streaming_seen = true;
        }
        if (state == PW_STREAM_STATE_ERROR) {
            self->finish(
                Error("the screen cast's PipeWire stream failed", Error(error != nullptr ? error : "unknown")));
        } else if (state == PW_STREAM_STATE_UNCONNECTED) {
            self->finish(Error("the screen cast's PipeWire stream was disconnected"));
        }
    }

    static void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Impl*>(data);
        // A null param means the format was cleared; the last known format then stays in force.
        if (id != SPA_PARAM_Format || param == nullptr) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        const auto order = order_of(info.format);
        if (!order || info.size.width == 0 || info.size.height == 0) {
            // Called before the lock below is taken, since finish() locks the same non-recursive
            // mutex.
            self->finish(Error("the screen cast offered no picture format that can be read"));
            return;
        }
        {
            std::lock_guard lock(self->mutex);
            // These three change with each renegotiation, so take() reads later pictures with the
            // right layout while the output size stays as it was.
            self->order = *order;
            self->frame_width = static_cast<int>(info.size.width);
            self->frame_height = static_cast<int>(info.size.height);
            if (!self->negotiated) {
                // The first size is the capture size for the whole run.
                self->negotiated = true;
                self->width = self->frame_width;
                self->height = self->frame_height;
                self->stride = self->width * 4;
                const size_t bytes = static_cast<size_t>(self->stride) * static_cast<size_t>(self->height);
                for (auto& b : self->buffers) {
                    // std::aligned_alloc wants a size that is a multiple of the alignment, so it
                    // is rounded up: a 10 x 5 picture has 200 bytes, and (200 + 63) / 64 * 64
                    // gives 256.
                    b.reset(static_cast<uint8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64)));
                    std::memset(b.get(), 0, bytes);
                }
                if (self->draw_cursor) self->clean.assign(bytes, 0);
            }
        }
        self->negotiated_cv.notify_all();

        // Buffers in memory we can read (never DMA-BUF), and room for the cursor and the header.
        uint8_t storage[1024];
        // The finished params point into storage, so it must live until pw_stream_update_params
        // has returned.
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const spa_pod* params[3];
        uint32_t n = 0;
        params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        if (self->draw_cursor) {
            // Asks for room for a 64-pixel cursor, and accepts anything from 1 to kCursorMaxSide
            // pixels a side.
            params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
                SPA_PARAM_META_size,
                SPA_POD_CHOICE_RANGE_Int(cursor_meta_size(64), cursor_meta_size(1), cursor_meta_size(kCursorMaxSide))));
        }
        pw_stream_update_params(self->stream, params, n);
    }

    // Updates the cursor fields from one buffer's metadata. Without usable metadata they keep
    // their last values, so the cursor stays where it was.
    void read_cursor(spa_buffer* buffer) {
        spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
        if (meta == nullptr || meta->data == nullptr || meta->size < sizeof(spa_meta_cursor)) return;
        auto* cursor = static_cast<spa_meta_cursor*>(meta->data);
        if (!spa_meta_cursor_is_valid(cursor)) {
            cursor_visible = false;
            return;
        }
        cursor_visible = true;
        cursor_x = cursor->position.x;
        cursor_y = cursor->position.y;
        // Offsets and sizes come from the other side: nothing outside the metadata block is read.
        const size_t meta_size = meta->size;
        // A bitmap offset of 0 fails this test and means that no new image came, so the earlier
        // cursor_argb stays in use with the new position.
        if (cursor->bitmap_offset >= sizeof(spa_meta_cursor) &&
            static_cast<size_t>(cursor->bitmap_offset) + sizeof(spa_meta_bitmap) <= meta_size) {
            auto* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, spa_meta_bitmap);
            const auto order = order_of(bitmap->format);
            const int w = static_cast<int>(bitmap->size.width);
            const int h = static_cast<int>(bitmap->size.height);
            // One past the last byte the bitmap claims, counted from the start of the metadata.
            // Negative strides and heights count as 0, so they cannot turn into huge unsigned
            // values.
            const size_t end = static_cast<size_t>(cursor->bitmap_offset) + bitmap->offset +
                               static_cast<size_t>(std::max(bitmap->stride, 0)) * static_cast<size_t>(std::max(h, 0));
            // The pixels must start after the bitmap header, each row must hold w * 4 bytes and
            // the end must lie inside the block. Otherwise the previous image is kept.
            if (bitmap->offset >= sizeof(spa_meta_bitmap) && order && w > 0 && h > 0 && w <= kCursorMaxSide &&
                h <= kCursorMaxSide && bitmap->stride >= w * 4 && end <= meta_size) {
                const auto* pixels = SPA_PTROFF(bitmap, bitmap->offset, const uint8_t);
                cursor_argb = cursor_to_argb(pixels, w, h, bitmap->stride, *order);
                cursor_w = w;
                cursor_h = h;
                cursor_hot_x = cursor->hotspot.x;
                cursor_hot_y = cursor->hotspot.y;
            } else if (bitmap->offset == 0) {
                cursor_w = cursor_h = 0;  // an invisible cursor
            }
        }
    }

    static void on_process(void* data) {
        auto* self = static_cast<Impl*>(data);
        // Only the newest buffer matters; older ones go straight back.
        pw_buffer* newest = nullptr;
        // Draining the queue keeps at most one buffer in hand: with three waiting, the first two
        // are requeued unread and the third is used.
        while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream)) {
            if (newest != nullptr) pw_stream_queue_buffer(self->stream, newest);
            newest = next;
        }
        if (newest == nullptr) return;
        self->take(newest->buffer);
        // take() has copied what it needs by now, so the buffer can go back. It must be requeued
        // even when take() used nothing, or the stream would run out of buffers.
        pw_stream_queue_buffer(self->stream, newest);
    }

    void take(spa_buffer* buffer) {
        PixelOrder current_order;
        int fw, fh;
        {
            // Held just long enough to copy the format, so that callers of ended() do not wait for
            // a picture copy.
            std::lock_guard lock(mutex);
            if (!negotiated) return;
            current_order = order;
            fw = frame_width;
            fh = frame_height;
        }
        auto* header =
            static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
        if (header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) return;

        // A buffer may carry only a cursor move: no picture, or an empty chunk.
        const spa_data& d = buffer->datas[0];
        PictureView picture;
        bool has_picture = buffer->n_datas > 0 && d.data != nullptr && d.chunk != nullptr && d.chunk->size > 0;
        if (has_picture) {
            const int stride = d.chunk->stride > 0 ? d.chunk->stride : fw * 4;
            // The last row needs no padding after it: 10 rows of 100 pixels with a stride of 512
            // take 512 * 9 + 400 = 5008 bytes, not 5120.
            const size_t needed =
                static_cast<size_t>(stride) * static_cast<size_t>(fh - 1) + static_cast<size_t>(fw) * 4;
            // The std::max keeps the modulo from dividing by zero when maxsize is 0; the size
            // check below then turns the chunk down.
            const size_t offset = d.chunk->offset % std::max<uint32_t>(d.maxsize, 1);
            if (stride < fw * 4 || offset + needed > d.maxsize) {
                has_picture = false;  // a chunk smaller than its format says: never read past it
            } else {
                picture = {static_cast<const uint8_t*>(d.data) + offset, fw, fh, stride};
            }
        }

        if (!draw_cursor) {
            if (!has_picture) return;
            const int index = slot->begin_write();
            // A negative index means there is no buffer to write to, so this picture is dropped
            // and not counted.
            if (index < 0) return;
            copy_picture(picture, current_order, {buffers[static_cast<size_t>(index)].get(), width, height, stride});
            slot->publish(index);
            owner->pictures_.fetch_add(1);
            return;
        }

        // The cursor arrives beside the picture: keep the clean picture and draw the cursor over a copy.
        const int old_x = cursor_x, old_y = cursor_y;
        const bool old_visible = cursor_visible;
        read_cursor(buffer);
        if (has_picture) {
            copy_picture(picture, current_order, {clean.data(), width, height, stride});
            clean_valid = true;
        } else if (!clean_valid || (old_x == cursor_x && old_y == cursor_y && old_visible == cursor_visible)) {
            // Nothing to publish: either no picture has arrived yet, or the cursor kept its place
            // and visibility.
            return;
        }
        const int index = slot->begin_write();
        if (index < 0) return;
        uint8_t* target = buffers[static_cast<size_t>(index)].get();
        // Starts from the picture without a cursor each time, otherwise earlier cursor positions
        // would leave a trail.
        std::memcpy(target, clean.data(), clean.size());
        if (cursor_visible && cursor_w > 0) {
            // The hotspot, not the image's corner, sits at the cursor position: position 100,50
            // with hotspot 4,2 puts the corner at 96,48.
            composite_cursor(BgrxPicture{target, width, height, stride}, cursor_argb.data(), cursor_w, cursor_h,
                             cursor_x - cursor_hot_x, cursor_y - cursor_hot_y);
        }
        slot->publish(index);
        owner->pictures_.fetch_add(1);
    }

    // Frees things in the reverse order of their creation and copes with a connect() that got only
    // part of the way. The loop must not be locked by the caller, because stopping it waits for
    // its thread.
    void teardown() {
        // Once the thread has stopped, no callback can run, so the rest needs no loop lock.
        if (loop != nullptr) pw_thread_loop_stop(loop);
        if (stream != nullptr) {
            spa_hook_remove(&stream_listener);
            pw_stream_disconnect(stream);
            pw_stream_destroy(stream);
            stream = nullptr;
        }
        if (core != nullptr) {
            spa_hook_remove(&core_listener);
            pw_core_disconnect(core);
            core = nullptr;
        }
        if (context != nullptr) {
            pw_context_destroy(context);
            context = nullptr;
        }
        if (loop != nullptr) {
            pw_thread_loop_destroy(loop);
            loop = nullptr;
        }
    }
};

namespace {

// PipeWire keeps a pointer to this table, so it must outlive the listeners. Events left null are
// not delivered.
const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = ScreenStream::Impl::on_core_error;
    return e;
}();

const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = ScreenStream::Impl::on_state_changed;
    e.param_changed = ScreenStream::Impl::on_param_changed;
    e.process = ScreenStream::Impl::on_process;
    return e;
}();

}  // namespace

// Takes over options.fd on success and on failure. On an early return the local stream is
// destroyed, and its destructor tears down whatever exists so far.
Result<std::unique_ptr<ScreenStream>> ScreenStream::connect(const StreamOptions& options, LatestFrameSlot& slot,
                                                            int limit_ms, const std::function<bool()>& should_stop) {
    ensure_pipewire_initialised();
    auto stream = std::unique_ptr<ScreenStream>(new ScreenStream());
    stream->impl_ = std::make_unique<Impl>();
    Impl& s = *stream->impl_;
    s.owner = stream.get();
    s.slot = &slot;
    s.draw_cursor = options.draw_cursor;
    // Only the empty slots are made here; their memory waits for the first format. Each index that
    // begin_write() gives must be below this count.
    s.buffers.resize(static_cast<size_t>(options.buffer_count));

    s.loop = pw_thread_loop_new("orvelstream-pw", nullptr);
    if (s.loop == nullptr) {
        ::close(options.fd);
        return Error::last_os().context("creating the PipeWire thread");
    }
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
    if (s.context == nullptr) {
        ::close(options.fd);
        return Error::last_os().context("creating the PipeWire context");
    }
    if (pw_thread_loop_start(s.loop) < 0) {
        ::close(options.fd);
        return Error("the PipeWire thread did not start");
    }

    // The loop's thread is running from here on, so the calls on core and stream need its lock.
    pw_thread_loop_lock(s.loop);
    s.core = pw_context_connect_fd(s.context, options.fd, nullptr, 0);  // takes the descriptor
    if (s.core == nullptr) {
        // Read before unlocking, since a later call may change errno.
        Error err = Error::last_os();
        pw_thread_loop_unlock(s.loop);
        return Error("cannot connect to PipeWire through the desktop portal", err);
    }
    pw_core_add_listener(s.core, &s.core_listener, &kCoreEvents, &s);

    s.stream =
        pw_stream_new(s.core, "orvelstream-screen",
                      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                                        "Screen", PW_KEY_NODE_DONT_RECONNECT, "true", nullptr));
    if (s.stream == nullptr) {
        Error err = Error::last_os();
        pw_thread_loop_unlock(s.loop);
        return Error("cannot create the PipeWire stream", err);
    }
    pw_stream_add_listener(s.stream, &s.stream_listener, &kStreamEvents, &s);

    uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    // A preferred size, not a limit: the range below accepts anything from 1 x 1 to 16384 x 16384.
    const spa_rectangle default_size = {
        options.expected_width > 0 ? static_cast<uint32_t>(options.expected_width) : 1920,
        options.expected_height > 0 ? static_cast<uint32_t>(options.expected_height) : 1080};
    const spa_rectangle min_size = {1, 1};
    const spa_rectangle max_size = {16384, 16384};
    const spa_fraction default_rate = {60, 1};
    const spa_fraction min_rate = {0, 1};
    const spa_fraction max_rate = {1000, 1};
    const spa_pod* params[1];
    // The first entry of an enum choice is its default, so BGRx stands twice and the count is 5
    // for four formats. They are the ones order_of() knows; the minimum rate 0/1 admits casts with
    // a variable rate.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&default_size, &min_size, &max_size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&default_rate, &min_rate, &max_rate)));

    // MAP_BUFFERS has PipeWire map the memory, which is what gives take() a data pointer for memfd
    // buffers.
    const int rc = pw_stream_connect(
        s.stream, PW_DIRECTION_INPUT, options.node_id,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    // Must come before the wait: the callbacks that end it run on the thread this lock holds back.
    pw_thread_loop_unlock(s.loop);
    if (rc < 0) return Error("cannot connect to the screen cast's PipeWire stream", Error(spa_strerror(rc)));

    // Wait for the first format: it fixes the capture size.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    std::unique_lock lock(s.mutex);
    while (!s.negotiated && !s.end) {
        if (should_stop && should_stop()) return Error("the screen cast was stopped before its first picture format");
        if (std::chrono::steady_clock::now() >= deadline) {
            return Error(fmt::format("the screen cast agreed on no picture format within {} s", limit_ms / 1000));
        }
        // Wakes at least every 100 ms, because neither should_stop nor the deadline signals the
        // condition variable.
        s.negotiated_cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    // If a format was agreed and the stream ended right after, the caller still gets the stream
    // and learns of the end from ended().
    if (s.end && !s.negotiated) return *s.end;
    stream->width_ = s.width;
    stream->height_ = s.height;
    return stream;
}

ScreenStream::~ScreenStream() {
    // Runs before the members go, so the thread is no longer writing to the buffers or the picture
    // count when they are freed.
    if (impl_) impl_->teardown();
}

// The pointer stays valid as long as the stream does, since the buffers are allocated once. The
// index is not checked and must be one the slot gave out.
BgraFrame ScreenStream::frame_at(int index) const {
    return BgraFrame{impl_->buffers[static_cast<size_t>(index)].get(), width_, height_, width_ * 4};
}

std::optional<Error> ScreenStream::ended() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->end;
}

}  // namespace orvel::pipewire
