// A ScreenCast backend for the desktop portal, for tests: it stands where a desktop's own backend
// (GNOME's, KDE's, wlroots') stands, under the real xdg-desktop-portal, and casts a known moving
// picture through the real PipeWire server. The "dialog" is a counter and a configured answer, so a
// test can see when a start asked the user and what happens when the user cancels.
//
//   orvel_test_screencast_backend --width W --height H [--format bgrx|rgbx|rgba] [--cursor-modes N]
//
// The picture: the upper half holds eight colour bars (white, yellow, cyan, green, magenta, red,
// blue, black), the lower half is black with a grey block (0x808080, a quarter of the height high
// and wide) whose left edge moves right by 4 pixels per frame and wraps around, at 60 frames a
// second. The cursor is a 16x16 red square at (W/8, 7H/8), drawn into the picture when embedded
// and sent as metadata otherwise.
//
// Control, on the bus name org.freedesktop.impl.portal.desktop.orveltest at /org/orvel/TestControl,
// interface org.orvel.TestControl: DialogCount() -> u, SetDialogAnswer(s "pick" | "cancel" | "wait":
// the dialog stays open until the request is closed), DialogsClosed() -> u,
// Revoke() (earlier choices are no longer honoured), EndStreams() (every cast's PipeWire stream
// goes away, as when the compositor ends it), CloseSessions() (the backend closes every session),
// RejectRestore() (a start that names an earlier choice fails outright, as some backends do with
// choices they cannot read).
#include <gio/gio.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char* kBusName = "org.freedesktop.impl.portal.desktop.orveltest";
// Colours are 0xRRGGBB whatever the cast's format; put_pixel puts the bytes in the order the
// format needs.
constexpr uint32_t kBars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
constexpr int kCursorSide = 16;

// main fills this before the PipeWire thread starts. After that both threads read it without a
// lock, and background() keeps a picture of this size, so it must not change once casting is
// possible.
struct Config {
    int width = 1280;
    int height = 720;
    spa_video_format format = SPA_VIDEO_FORMAT_BGRx;
    // A bit mask in the portal's cursor modes: 2 is embedded and 4 is metadata, so the default
    // offers 6, both of them but not hidden (1).
    uint32_t cursor_modes = 2 | 4;
};
Config config;

// PipeWire work runs on this loop's own thread, while D-Bus calls are handled on the GLib main
// loop. Code on the GLib side must hold this loop's lock while it touches a stream or timer.
pw_thread_loop* cast_loop = nullptr;
pw_context* pw_ctx = nullptr;
pw_core* pw_conn = nullptr;

// This state and the session map are used only by handlers on the GLib main loop, so they need no
// lock.
uint32_t dialog_count = 0;
// Start tests only for "cancel" and "wait"; any other string acts as "pick".
std::string dialog_answer = "pick";
// Each successful Start hands this number out as its restore data. Revoke adds one, so a choice
// recorded as 1 no longer matches once the value is 2, and the next start asks again.
uint32_t restore_generation = 1;
// Once set by RejectRestore, this stays set until the process ends.
bool reject_restore = false;

// Writes four bytes at p. Red, 0xFF0000, becomes 00 00 FF FF in BGRx and FF 00 00 FF in the two
// RGB orders. The last byte is padding for the x formats and full opacity for RGBA.
void put_pixel(uint8_t* p, uint32_t rgb) {
    const uint8_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    if (config.format == SPA_VIDEO_FORMAT_BGRx) {
        p[0] = b, p[1] = g, p[2] = r, p[3] = 0xFF;
    } else {
        p[0] = r, p[1] = g, p[2] = b, p[3] = 0xFF;
    }
}

// The bars above and black below, in the cast's layout.
const std::vector<uint8_t>& background() {
    // Drawn on the first call and kept, so a frame costs a copy instead of a calculation for each
    // pixel. The size is whatever config holds at that first call.
    static const std::vector<uint8_t> picture = [] {
        const int w = config.width, h = config.height;
        std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
        // At 1280 wide a bar is 160 pixels: x = 159 gives index 0, x = 160 gives 1 and x = 1279
        // gives 7, so the index stays inside kBars for any width.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                put_pixel(&p[(static_cast<size_t>(y) * w + x) * 4], y < h / 2 ? kBars[x * 8 / w] : 0x000000);
        return p;
    }();
    return picture;
}

// One cast: a PipeWire source node that sends the picture 60 times a second.
struct Cast {
    // Null before start() and after stop(), which is how stop() knows what there is to release.
    pw_stream* stream = nullptr;
    // PipeWire links this hook into the stream's listener list by address, so a Cast must stay
    // where it is while connected; Session holds it through a unique_ptr.
    spa_hook listener{};
    // Paces the frames. It exists from start() on but is armed only while the stream is in the
    // streaming state.
    spa_source* timer = nullptr;
    bool cursor_metadata = false;
    // Counts the frames really filled, not the timer ticks; it sets both the block's position and
    // the header's sequence number.
    uint64_t frame = 0;
    // Guards node_id and failed, which on_state writes on the PipeWire thread while Start waits
    // for them on the GLib thread.
    std::mutex mutex;
    std::condition_variable ready;
    uint32_t node_id = SPA_ID_INVALID;
    bool failed = false;

    // Reports the stream's progress to the waiting Start and switches the frame timer on or off to
    // match the state.
    static void on_state(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<Cast*>(data);
        // Paused has to count as ready. A consumer can only connect once Start has replied with
        // the node id, so waiting for streaming alone would hold up the very reply that leads to
        // it.
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            std::lock_guard lock(self->mutex);
            self->node_id = pw_stream_get_node_id(self->stream);
            self->ready.notify_all();
        }
        if (state == PW_STREAM_STATE_ERROR) {
            std::fprintf(stderr, "test backend: stream error %s\n", error != nullptr ? error : "");
            std::lock_guard lock(self->mutex);
            self->failed = true;
            self->ready.notify_all();
        }
        // The listener is added before the timer is created, so the timer can still be null here.
        if (self->timer != nullptr) {
            // One sixtieth of a second, 16,666,666 ns, used both for the first expiry and for the
            // repeat.
            timespec interval{0, 1'000'000'000 / 60};
            if (state == PW_STREAM_STATE_STREAMING) {
                pw_loop_update_timer(pw_thread_loop_get_loop(cast_loop), self->timer, &interval, &interval, false);
            } else {
                // Null times disarm the timer without destroying it, so no frames are made while
                // nobody consumes them and a later streaming state can arm it again.
                pw_loop_update_timer(pw_thread_loop_get_loop(cast_loop), self->timer, nullptr, nullptr, false);
            }
        }
    }

    // Once the format is agreed, answers with the buffers and metadata this source needs. A null
    // param means the format was cleared, and then there is nothing to negotiate.
    static void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Cast*>(data);
        if (id != SPA_PARAM_Format || param == nullptr) return;
        // The builder writes the pods into this array and params points into it, so it has to live
        // until pw_stream_update_params has returned.
        uint8_t storage[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const int stride = config.width * 4;
        const spa_pod* params[3];
        uint32_t n = 0;
        // Asks for four buffers but accepts two to eight, each a single block of tightly packed
        // rows. At 1280x720 the stride is 5120 and the size 3,686,400 bytes. MemFd memory can be
        // shared with the consumer's process.
        params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(stride * config.height), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
        params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        // The cursor's metadata is one run of memory: the cursor struct, the bitmap struct, then
        // 16 * 16 * 4 = 1024 bytes of pixels. on_process lays it out in just this order, so the
        // size and the offsets there must change together.
        if (self->cursor_metadata) {
            const int size = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + kCursorSide * kCursorSide * 4;
            params[n++] = static_cast<const spa_pod*>(
                spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                           SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size, SPA_POD_Int(size)));
        }
        pw_stream_update_params(self->stream, params, n);
    }

    // Fills one buffer per cycle and hands it back to the stream. Cycles are started by
    // on_timeout, since this node is the driver.
    static void on_process(void* data) {
        auto* self = static_cast<Cast*>(data);
        pw_buffer* pb = pw_stream_dequeue_buffer(self->stream);
        // No buffer is free when the consumer still holds them. The tick is skipped and the frame
        // number stays, so the block resumes where it was and does not jump.
        if (pb == nullptr) return;
        spa_buffer* buf = pb->buffer;
        auto* pixels = static_cast<uint8_t*>(buf->datas[0].data);
        // A dequeued buffer must be queued again even when it cannot be written, or the pool would
        // be one short from then on.
        if (pixels == nullptr) {
            pw_stream_queue_buffer(self->stream, pb);
            return;
        }
        const int w = config.width, h = config.height, stride = w * 4;
        // At 1280x720 the block is 180 wide and the span 1100, so the left edge goes 0, 4, 8 up to
        // 1096 and is back at 0 on frame 275. If the picture is too narrow for the block, the span
        // is taken as 1, which avoids a modulo by zero and keeps the block at 0.
        const int block = h / 4;
        const int span = w - block;
        const int bx = static_cast<int>((self->frame * 4) % static_cast<uint64_t>(span > 0 ? span : 1));
        // Bars and black from a picture drawn once, then the block: a whole new frame every time,
        // as a compositor sends it.
        std::memcpy(pixels, background().data(), background().size());
        // At height 720 the block covers rows 450 to 629, leaving 90 black rows between it and the
        // bars.
        for (int y = h / 2 + h / 8; y < h / 2 + h / 8 + block && y < h; ++y) {
            uint8_t* row = pixels + static_cast<size_t>(y) * stride;
            for (int x = bx; x < bx + block && x < w; ++x) put_pixel(row + 4 * x, 0x808080);
        }
        // At 1280x720 this is (160, 630), the row just below the block, so the moving block does
        // not run into the cursor.
        const int cx = w / 8, cy = h * 7 / 8;
        if (!self->cursor_metadata) {
            for (int y = cy; y < cy + kCursorSide && y < h; ++y)
                for (int x = cx; x < cx + kCursorSide && x < w; ++x)
                    put_pixel(pixels + static_cast<size_t>(y) * stride + 4 * x, 0xFF0000);
        } else if (auto* cursor = static_cast<spa_meta_cursor*>(
                       spa_buffer_find_meta_data(buf, SPA_META_Cursor, sizeof(spa_meta_cursor)))) {
            // A non-zero id marks the cursor metadata as valid; consumers take 0 to mean there is
            // none.
            cursor->id = 1;
            cursor->flags = 0;
            // The position is that of the hotspot, not of the image's corner. At 1280x720 it is
            // (163, 632); less the hotspot (3, 2) the image lands at (160, 630), the same place as
            // the embedded cursor.
            cursor->position = {cx + 3, cy + 2};
            cursor->hotspot = {3, 2};
            // This offset counts from the cursor struct, while the bitmap's own offset below
            // counts from the bitmap struct.
            cursor->bitmap_offset = sizeof(spa_meta_cursor);
            auto* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, spa_meta_bitmap);
            bitmap->format = SPA_VIDEO_FORMAT_RGBA;
            bitmap->size = {kCursorSide, kCursorSide};
            bitmap->stride = kCursorSide * 4;
            bitmap->offset = sizeof(spa_meta_bitmap);
            auto* bits = SPA_PTROFF(bitmap, bitmap->offset, uint8_t);
            // The bytes are written directly because the bitmap is RGBA in every cast, whereas
            // put_pixel would follow the cast's format.
            for (int i = 0; i < kCursorSide * kCursorSide; ++i) {
                bits[4 * i + 0] = 0xFF, bits[4 * i + 1] = 0, bits[4 * i + 2] = 0, bits[4 * i + 3] = 0xFF;
            }
        }
        // The sequence number equals the frame that placed the block, so a picture can be matched
        // to its header. pts carries no clock time.
        if (auto* header = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
            header->flags = 0;
            header->seq = self->frame;
            header->pts = -1;
        }
        // The chunk tells the consumer which part of the buffer is valid, so it has to be filled
        // in before the buffer is queued.
        buf->datas[0].chunk->offset = 0;
        buf->datas[0].chunk->size = static_cast<uint32_t>(stride * h);
        buf->datas[0].chunk->stride = stride;
        // Advanced only after the block and the header have both used the old value.
        ++self->frame;
        pw_stream_queue_buffer(self->stream, pb);
    }

    // A driver has to start each graph cycle itself; this trigger is what leads to on_process
    // being called.
    static void on_timeout(void* data, uint64_t) {
        auto* self = static_cast<Cast*>(data);
        pw_stream_trigger_process(self->stream);
    }

    // Call with the PipeWire loop locked.
    bool start(bool metadata) {
        // Set before connecting, because on_param_changed and on_process read it. A true result
        // only means that connecting has begun: the node id comes later through on_state. After a
        // false result the caller still has to call stop(), since the stream and timer may already
        // exist.
        cursor_metadata = metadata;
        // The stream keeps a pointer to this table, so it is static and shared by the casts; the
        // Cast itself is passed as the callback data.
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = on_state;
            e.param_changed = on_param_changed;
            e.process = on_process;
            return e;
        }();
        stream =
            pw_stream_new(pw_conn, "orvel-test-cast",
                          pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                            PW_KEY_MEDIA_CATEGORY, "Source", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (stream == nullptr) return false;
        // Added before connecting so that no state change is missed.
        pw_stream_add_listener(stream, &listener, &events, this);
        timer = pw_loop_add_timer(pw_thread_loop_get_loop(cast_loop), on_timeout, this);
        uint8_t storage[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const spa_rectangle size = {static_cast<uint32_t>(config.width), static_cast<uint32_t>(config.height)};
        const spa_fraction rate = {60, 1};
        const spa_pod* params[1];
        // Offers exactly one format, size and rate, with no ranges, so a consumer either takes the
        // configured picture or fails to negotiate.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_Id(config.format), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
            SPA_POD_Fraction(&rate)));
        // DRIVER makes this node set the pace with its own timer, and MAP_BUFFERS makes PipeWire
        // map the memory that on_process writes through datas[0].data.
        return pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                 static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                                 params, 1) >= 0;
    }

    // Call with the PipeWire loop locked.
    void stop() {
        // The timer goes first, so it cannot fire for a stream that is gone. The hook is removed
        // before the stream is destroyed, so the destruction does not call back into on_state.
        // Clearing the pointers makes a second call do nothing.
        if (timer != nullptr) {
            pw_loop_destroy_source(pw_thread_loop_get_loop(cast_loop), timer);
            timer = nullptr;
        }
        if (stream != nullptr) {
            spa_hook_remove(&listener);
            pw_stream_destroy(stream);
            stream = nullptr;
        }
    }
};

// What is kept between the portal's calls: CreateSession makes it, SelectSources fills in the
// choices and Start acts on them.
struct Session {
    std::string path;
    guint registration = 0;
    // Null until Start, and again after EndStreams; the session itself lives on without a cast.
    std::unique_ptr<Cast> cast;
    bool cursor_metadata = false;
    // Set when SelectSources accepts an earlier choice; Start then asks no dialog.
    bool restored = false;
};

GDBusConnection* bus = nullptr;
// Keyed by the session's object path, the same handle the portal passes in each later call.
std::map<std::string, std::unique_ptr<Session>> sessions;

// The lock keeps the PipeWire thread out while the stream and timer are taken down. After stop()
// no callback refers to the Cast any more, so it can be freed outside the lock. Does nothing
// without a cast.
void end_cast(Session& s) {
    if (!s.cast) return;
    pw_thread_loop_lock(cast_loop);
    s.cast->stop();
    pw_thread_loop_unlock(cast_loop);
    s.cast.reset();
}

// Ends the cast, then the D-Bus object, then the entry. emit_closed is for sessions the backend
// ends on its own; a caller that asked for Close needs no signal. An unknown path is ignored.
void drop_session(const std::string& path, bool emit_closed) {
    auto it = sessions.find(path);
    if (it == sessions.end()) return;
    end_cast(*it->second);
    if (emit_closed) {
        // Sent while the object is still registered at that path. The null builder gives an empty
        // dictionary.
        g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), "org.freedesktop.impl.portal.Session", "Closed",
                                      g_variant_new("(a{sv})", nullptr), nullptr);
    }
    g_dbus_connection_unregister_object(bus, it->second->registration);
    sessions.erase(it);
}

// GDBus checks incoming calls against this description, so the handlers can unpack the arguments
// with fixed format strings. main picks the interfaces by position, so their order matters.
const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.impl.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.orvel.TestControl">
    <method name="DialogCount"><arg type="u" name="count" direction="out"/></method>
    <method name="SetDialogAnswer"><arg type="s" name="answer" direction="in"/></method>
    <method name="Revoke"/>
    <method name="EndStreams"/>
    <method name="CloseSessions"/>
    <method name="RejectRestore"/>
    <method name="DialogsClosed"><arg type="u" name="count" direction="out"/></method>
  </interface>
</node>)XML";

const char* kSessionIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)XML";

// Parsed in main before the main loop runs, because portal_method registers session and request
// objects from these two.
GDBusNodeInfo* session_info = nullptr;
GDBusNodeInfo* request_info = nullptr;

const char* kRequestIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.impl.portal.Request">
    <method name="Close"/>
  </interface>
</node>)XML";

// A Start whose dialog is still open.
struct OpenDialog {
    // The call still waiting for its reply; null once it has been answered, as an invocation may
    // be answered only once.
    GDBusMethodInvocation* start;
    guint registration;
};
uint32_t dialogs_closed = 0;

// Closing the request ends two calls: first the pending Start, with response 2 and empty results,
// then this Close itself.
void request_method(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* open = static_cast<OpenDialog*>(data);
    if (std::strcmp(method, "Close") != 0 || open->start == nullptr) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    ++dialogs_closed;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_dbus_method_invocation_return_value(open->start, g_variant_new("(ua{sv})", 2u, &results));
    open->start = nullptr;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_unregister_object(connection, open->registration);  // frees nothing of ours
}

// Close comes from the caller, so the session is dropped without a Closed signal.
void session_method(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer) {
    if (std::strcmp(method, "Close") == 0) {
        // Copied first, because replying gives up the invocation that the path may belong to.
        const std::string p = path;
        g_dbus_method_invocation_return_value(invocation, nullptr);
        drop_session(p, false);
        return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

GVariant* session_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                           gpointer) {
    return g_variant_new_uint32(1);
}

// Builds the reply shared by the portal methods and uses up the builder. Code 0 is success, 1 is
// cancelled by the user and 2 is any other failure.
GVariant* response(uint32_t code, GVariantBuilder* results) { return g_variant_new("(ua{sv})", code, results); }

// Serves both registered objects and tells them apart by interface name. It runs on the GLib main
// loop, so while Start waits for a node no other D-Bus call is handled.
void portal_method(GDBusConnection* connection, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (std::strcmp(interface, "org.orvel.TestControl") == 0) {
        if (std::strcmp(method, "DialogCount") == 0) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", dialog_count));
        } else if (std::strcmp(method, "SetDialogAnswer") == 0) {
            const char* answer = nullptr;
            // The & borrows the string from parameters; the assignment below makes the copy that
            // outlasts the call.
            g_variant_get(parameters, "(&s)", &answer);
            dialog_answer = answer;
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (std::strcmp(method, "Revoke") == 0) {
            ++restore_generation;
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (std::strcmp(method, "EndStreams") == 0) {
            // Only the casts go. The sessions stay registered and no Closed signal is sent, which
            // is what sets this apart from CloseSessions.
            for (auto& [path, s] : sessions) end_cast(*s);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (std::strcmp(method, "RejectRestore") == 0) {
            reject_restore = true;
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (std::strcmp(method, "CloseSessions") == 0) {
            // The paths are gathered first because drop_session erases from the map, which would
            // invalidate the loop's iterator.
            std::vector<std::string> paths;
            for (auto& [path, s] : sessions) paths.push_back(path);
            for (auto& p : paths) drop_session(p, true);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (std::strcmp(method, "DialogsClosed") == 0) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", dialogs_closed));
        }
        return;
    }

    const char* handle = nullptr;
    const char* session_handle = nullptr;
    const char* app_id = nullptr;
    if (std::strcmp(method, "CreateSession") == 0) {
        GVariant* options = nullptr;
        // The & items borrow from parameters, but @a{sv} returns a reference of its own that has
        // to be released.
        g_variant_get(parameters, "(&o&o&s@a{sv})", &handle, &session_handle, &app_id, &options);
        g_variant_unref(options);
        auto s = std::make_unique<Session>();
        s->path = session_handle;
        static const GDBusInterfaceVTable vtable = {session_method, session_property, nullptr, {}};
        s->registration = g_dbus_connection_register_object(connection, session_handle, session_info->interfaces[0],
                                                            &vtable, nullptr, nullptr, nullptr);
        // std::move is only a cast here, so s->path can still be read for the key before the
        // assignment takes the pointer.
        sessions[s->path] = std::move(s);
        g_variant_builder_add(&results, "{sv}", "session_id", g_variant_new_string(session_handle));
        g_dbus_method_invocation_return_value(invocation, response(0, &results));
        return;
    }
    if (std::strcmp(method, "SelectSources") == 0) {
        GVariant* options = nullptr;
        g_variant_get(parameters, "(&o&o&s@a{sv})", &handle, &session_handle, &app_id, &options);
        auto it = sessions.find(session_handle);
        if (it == sessions.end()) {
            g_variant_unref(options);
            g_dbus_method_invocation_return_value(invocation, response(2, &results));
            return;
        }
        Session& s = *it->second;
        // The lookup leaves this at 1 when the option is absent. Only 4 selects metadata; with any
        // other value on_process draws the cursor into the picture.
        uint32_t cursor_mode = 1;
        g_variant_lookup(options, "cursor_mode", "u", &cursor_mode);
        s.cursor_metadata = cursor_mode == 4;
        // An earlier choice, as this backend recorded it: ("orveltest", 1, <generation>).
        GVariant* restore = g_variant_lookup_value(options, "restore_data", G_VARIANT_TYPE("(suv)"));
        // Refused before the data is looked at, so even a choice that would still be honoured
        // fails.
        if (restore != nullptr && reject_restore) {
            g_variant_unref(restore);
            g_variant_unref(options);
            g_dbus_method_invocation_return_value(invocation, response(2, &results));
            return;
        }
        if (restore != nullptr) {
            const char* vendor = nullptr;
            uint32_t version = 0;
            GVariant* data = nullptr;
            g_variant_get(restore, "(&suv)", &vendor, &version, &data);
            // The type is checked before the value is read, since g_variant_get_uint32 accepts
            // only a uint32. Data holding 1 matches until the first Revoke makes the generation 2;
            // a mismatch is no error, it just makes Start ask.
            s.restored = std::strcmp(vendor, "orveltest") == 0 && version == 1 &&
                         g_variant_is_of_type(data, G_VARIANT_TYPE_UINT32) &&
                         g_variant_get_uint32(data) == restore_generation;
            g_variant_unref(data);
            g_variant_unref(restore);
        }
        g_variant_unref(options);
        g_dbus_method_invocation_return_value(invocation, response(0, &results));
        return;
    }
    if (std::strcmp(method, "Start") == 0) {
        const char* parent = nullptr;
        GVariant* options = nullptr;
        g_variant_get(parameters, "(&o&o&s&s@a{sv})", &handle, &session_handle, &app_id, &parent, &options);
        g_variant_unref(options);
        auto it = sessions.find(session_handle);
        if (it == sessions.end()) {
            g_dbus_method_invocation_return_value(invocation, response(2, &results));
            return;
        }
        Session& s = *it->second;
        // The count goes up before the answer is looked at, so cancelled and waiting dialogs are
        // counted too.
        if (!s.restored) {
            ++dialog_count;
            if (dialog_answer == "cancel") {
                g_dbus_method_invocation_return_value(invocation, response(1, &results));
                return;
            }
            if (dialog_answer == "wait") {
                // The dialog stays open until the request is closed.
                auto* open = new OpenDialog{invocation, 0};
                static const GDBusInterfaceVTable vtable = {request_method, nullptr, nullptr, {}};
                // Exported at the request's own handle, which is where the portal calls Close;
                // request_method gets the OpenDialog back as its data.
                open->registration = g_dbus_connection_register_object(connection, handle, request_info->interfaces[0],
                                                                       &vtable, open, nullptr, nullptr);
                // Returning without a reply keeps the caller's Start pending while the main loop
                // goes on serving other calls, including the Close that ends it.
                return;
            }
        }
        s.cast = std::make_unique<Cast>();
        pw_thread_loop_lock(cast_loop);
        const bool started = s.cast->start(s.cursor_metadata);
        // The lock must be released before the wait below: on_state runs on the loop's thread and
        // could not report the node id while it is held.
        pw_thread_loop_unlock(cast_loop);
        uint32_t node = SPA_ID_INVALID;
        if (started) {
            std::unique_lock lock(s.cast->mutex);
            // The condition is tested before sleeping, so a notification that came earlier is not
            // lost. A stream error ends the wait early; otherwise it gives up after five seconds.
            s.cast->ready.wait_for(lock, std::chrono::seconds(5),
                                   [&] { return s.cast->node_id != SPA_ID_INVALID || s.cast->failed; });
            node = s.cast->node_id;
        }
        // Covers a failed start, a stream error before any id and a timeout alike; end_cast
        // releases whatever was created.
        if (node == SPA_ID_INVALID) {
            std::fprintf(stderr, "test backend: the cast did not start\n");
            end_cast(s);
            g_dbus_method_invocation_return_value(invocation, response(2, &results));
            return;
        }
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", config.width, config.height));
        g_variant_builder_add(&props, "{sv}", "position", g_variant_new("(ii)", 0, 0));
        g_variant_builder_add(&props, "{sv}", "source_type", g_variant_new_uint32(1));
        GVariantBuilder streams;
        g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
        // Adding a builder's contents uses it up, so the nesting is closed from the inside out:
        // props into streams, streams into results.
        g_variant_builder_add(&streams, "(ua{sv})", node, &props);
        g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
        // Mode 2 tells the portal that the choice may be kept until it is revoked.
        g_variant_builder_add(&results, "{sv}", "persist_mode", g_variant_new_uint32(2));
        // The same shape that SelectSources checks. A restored start also gets fresh data with the
        // current generation.
        g_variant_builder_add(&results, "{sv}", "restore_data",
                              g_variant_new("(suv)", "orveltest", 1u, g_variant_new_uint32(restore_generation)));
        std::fprintf(stderr, "test backend: casting node %u (%s)\n", node, s.restored ? "restored" : "picked");
        g_dbus_method_invocation_return_value(invocation, response(0, &results));
        return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

GVariant* portal_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer) {
    if (std::strcmp(name, "AvailableSourceTypes") == 0) return g_variant_new_uint32(1);
    if (std::strcmp(name, "AvailableCursorModes") == 0) return g_variant_new_uint32(config.cursor_modes);
    // What is left is the version property. Version 4 of the ScreenCast interface is the one with
    // persist_mode and restore data.
    return g_variant_new_uint32(4);
}

}  // namespace

int main(int argc, char** argv) {
    // Options are read in pairs. An unknown key is skipped along with its value, and a last key
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--width")
            config.width = std::atoi(value.c_str());
        else if (key == "--height")
            config.height = std::atoi(value.c_str());
        else if (key == "--cursor-modes")
            config.cursor_modes = static_cast<uint32_t>(std::atoi(value.c_str()));
        else if (key == "--format") {
            // Any name other than rgbx or rgba falls back to BGRx.
            config.format = value == "rgbx"   ? SPA_VIDEO_FORMAT_RGBx
                            : value == "rgba" ? SPA_VIDEO_FORMAT_RGBA
                                              : SPA_VIDEO_FORMAT_BGRx;
        }
    }

    pw_init(&argc, &argv);
    cast_loop = pw_thread_loop_new("test-cast", nullptr);
    pw_ctx = pw_context_new(pw_thread_loop_get_loop(cast_loop), nullptr, 0);
    pw_thread_loop_start(cast_loop);
    // The loop's thread is already running here, so connecting needs the lock; the context above
    // was made before the thread started.
    pw_thread_loop_lock(cast_loop);
    pw_conn = pw_context_connect(pw_ctx, nullptr, 0);
    pw_thread_loop_unlock(cast_loop);
    if (pw_conn == nullptr) {
        std::fprintf(stderr, "test backend: no PipeWire server\n");
        return 1;
    }

    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "test backend: no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    session_info = g_dbus_node_info_new_for_xml(kSessionIntrospection, nullptr);
    request_info = g_dbus_node_info_new_for_xml(kRequestIntrospection, nullptr);
    // One table for both objects; portal_method and portal_property sort the calls out by name.
    static const GDBusInterfaceVTable vtable = {portal_method, portal_property, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    g_dbus_connection_register_object(bus, "/org/orvel/TestControl", info->interfaces[1], &vtable, nullptr, nullptr,
                                      nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The name is requested after the objects are registered, so whoever sees it appear finds them
    // in place. "ready" is printed once the name is held; if it cannot be had or is lost, the main
    // loop quits and the process ends.
    g_bus_own_name_on_connection(
        bus, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer) { std::fprintf(stderr, "test backend: ready\n"); },
        [](GDBusConnection*, const gchar*, gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); }, loop,
        nullptr);
    g_main_loop_run(loop);
    return 0;
}
