/*
 * Copies one monitor of an X11 screen into shared memory buffers and, where XFixes is there, draws
 * the mouse pointer into the copy. Opening checks the server's pixel layout, picks the monitor,
 * attaches the buffers to the server and asks for cursor and damage reports. After that each grab
 * has the server fill one buffer, while poll_events() turns queued events into flags that decide
 * whether the next conditional grab copies anything and whether the cursor image is fetched again.
 * All of it shares one connection, and the damage handling depends on the server taking its
 * requests in order.
 */
#include "capture/x11/screen_grabber.h"

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "capture/cursor_composite.h"

namespace orvel::x11 {

namespace {

// xcb allocates replies, errors and events with malloc, so they must go back through free() and
// not delete.
template <class T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
// Owns an xcb reply or error. An empty one means that the request failed or the connection broke,
// so it is tested before use.
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

const char* connection_error_text(int code) {
    switch (code) {
        case XCB_CONN_ERROR: return "no X server accepted the connection";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "the X server lacks a required extension";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request too long for the X server";
        case XCB_CONN_CLOSED_PARSE_ERR: return "the display name is not valid";
        case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
        default: return "the connection to the X server failed";
    }
}

// Names the core protocol errors, whose code is the index into the table: 10 gives "X error 10
// (BadAccess)". Code 0 and codes past the table, such as those of extensions, are given as a bare
// number.
std::string x_error_text(const xcb_generic_error_t* e) {
    static constexpr const char* kNames[] = {"",          "BadRequest", "BadValue",         "BadWindow", "BadPixmap",
                                             "BadAtom",   "BadCursor",  "BadFont",          "BadMatch",  "BadDrawable",
                                             "BadAccess", "BadAlloc",   "BadColor",         "BadGC",     "BadIDChoice",
                                             "BadName",   "BadLength",  "BadImplementation"};
    const unsigned code = e->error_code;
    if (code < std::size(kNames) && code != 0) return fmt::format("X error {} ({})", code, kNames[code]);
    return fmt::format("X error {}", code);
}

// The primary monitor's rectangle through RandR: the primary output's CRTC, else the active CRTC
// at the screen's origin. Nothing when RandR is missing or names no usable CRTC.
std::optional<MonitorRect> primary_monitor(xcb_connection_t* c, const xcb_screen_t* screen) {
    // This block belongs to xcb's own cache for the connection, so it is not wrapped in a Reply
    // and must not be freed.
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (ext == nullptr || !ext->present) return std::nullopt;
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr));
    // The primary output and the "current" resources request used below both came with RandR 1.3.
    if (!version || (version->major_version == 1 && version->minor_version < 3)) return std::nullopt;

    // Gives a CRTC's rectangle, or nothing when the CRTC is off or its rectangle does not fit the
    // root window. On a root 3840 wide, x 1920 with width 1920 ends at exactly 3840 and passes; x
    // 1921 would be refused.
    auto crtc_rect = [&](xcb_randr_crtc_t crtc) -> std::optional<MonitorRect> {
        if (crtc == XCB_NONE) return std::nullopt;
        Reply<xcb_randr_get_crtc_info_reply_t> info(
            xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc, XCB_CURRENT_TIME), nullptr));
        // Only a rectangle that lies inside the root window can be grabbed.
        if (!info || info->mode == XCB_NONE || info->width == 0 || info->height == 0 || info->x < 0 || info->y < 0 ||
            info->x + info->width > screen->width_in_pixels || info->y + info->height > screen->height_in_pixels) {
            return std::nullopt;
        }
        return MonitorRect{info->x, info->y, info->width, info->height};
    };

    Reply<xcb_randr_get_output_primary_reply_t> primary(
        xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, screen->root), nullptr));
    // A primary output may be set and still have no usable CRTC, for example when it is switched
    // off; the search then goes on with the list below.
    if (primary && primary->output != XCB_NONE) {
        Reply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, primary->output, XCB_CURRENT_TIME), nullptr));
        if (output) {
            if (auto rect = crtc_rect(output->crtc)) return rect;
        }
    }
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, screen->root), nullptr));
    if (!resources) return std::nullopt;
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
    for (int i = 0; i < count; ++i) {
        auto rect = crtc_rect(crtcs[i]);
        if (rect && rect->x == 0 && rect->y == 0) return rect;
    }
    return std::nullopt;
}

}  // namespace

// Holds the X connection and the ids and event bases that go with it. As a member of ScreenGrabber
// it is destroyed after the grabber's destructor body has run, so the detach requests made there
// still have an open connection.
struct ScreenGrabber::Connection {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    uint8_t xfixes_first_event = 0;
    uint8_t damage_first_event = 0;
    uint32_t damage = 0;
    ~Connection() {
        if (c != nullptr) xcb_disconnect(c);
    }
};

// Sets up everything a grab needs. RandR, XFixes and Damage are optional and only switch features
// off when absent; MIT-SHM and the pixel layout are required. On an early return the half-built
// grabber's destructor releases what was already stored in it.
Result<std::unique_ptr<ScreenGrabber>> ScreenGrabber::open(int buffer_count, const char* display_name) {
    const char* name = display_name != nullptr ? display_name : std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return Error("cannot open the X display: DISPLAY is not set");

    auto grabber = std::unique_ptr<ScreenGrabber>(new ScreenGrabber());
    grabber->conn_ = std::make_unique<Connection>();
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(name, &screen_number);
    // Stored before the error check because xcb_connect() returns an object even on failure, and
    // that one needs xcb_disconnect() too.
    grabber->conn_->c = c;
    if (const int err = xcb_connection_has_error(c); err != 0) {
        return Error(fmt::format("cannot open the X display \"{}\"", name), Error(connection_error_text(err)));
    }

    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // Steps to the screen the display name asked for. Running out of screens leaves rem at 0,
    // which the next line reports.
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return Error(fmt::format("the X display \"{}\" has no screen {}", name, screen_number));
    const xcb_screen_t* screen = it.data;
    grabber->conn_->root = screen->root;

    // The grab hands the server's pixels on untouched, so they must already be B, G, R, X bytes.
    bool bgrx = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    bool bpp32 = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
        if (f.data->depth == screen->root_depth && f.data->bits_per_pixel == 32) bpp32 = true;
    }
    // With these masks and the low byte first, the pixel value 0x00112233 lies in memory as 33 22
    // 11 00, which is B, G, R and the unused byte.
    bool masks = false;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == screen->root_visual) {
                masks = v.data->red_mask == 0xFF0000 && v.data->green_mask == 0xFF00 && v.data->blue_mask == 0xFF;
            }
        }
    }
    if (!bgrx || !bpp32 || !masks || screen->root_depth < 24) {
        return Error(fmt::format("the X display \"{}\" uses a pixel format capture does not support (depth {})", name,
                                 screen->root_depth));
    }

    const xcb_query_extension_reply_t* shm_ext = xcb_get_extension_data(c, &xcb_shm_id);
    Reply<xcb_shm_query_version_reply_t> shm_version;
    if (shm_ext != nullptr && shm_ext->present) {
        shm_version.reset(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    }
    if (!shm_version) {
        return Error(fmt::format("the X display \"{}\" does not offer the MIT-SHM extension", name));
    }

    // The whole root window is the fallback when RandR names no monitor.
    grabber->monitor_ = {0, 0, screen->width_in_pixels, screen->height_in_pixels};
    if (auto rect = primary_monitor(c, screen)) {
        grabber->monitor_ = *rect;
        grabber->from_randr_ = true;
    }

    const MonitorRect& m = grabber->monitor_;
    // Widened to size_t before multiplying. A 1920 x 1080 monitor needs 1920 * 1080 * 4 = 8294400
    // bytes per buffer.
    const size_t bytes = static_cast<size_t>(m.width) * static_cast<size_t>(m.height) * 4;
    for (int i = 0; i < buffer_count; ++i) {
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) return Error::last_os().context("shmget");
        void* address = shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            Error err = Error::last_os().context("shmat");
            // A System V segment outlives the process unless it is removed, and nothing else knows
            // this id yet.
            shmctl(id, IPC_RMID, nullptr);
            return err;
        }
        Buffer buffer;
        buffer.address = address;
        buffer.segment = xcb_generate_id(c);
        buffer.view = {static_cast<uint8_t*>(address), m.width, m.height, m.width * 4};
        // The last argument is read_only = 0, since the server writes the pixels. The checked
        // request waits for the server's answer, so the attach is settled before the segment is
        // marked for removal below.
        Reply<xcb_generic_error_t> err(xcb_request_check(c, xcb_shm_attach_checked(c, buffer.segment, id, 0)));
        // Once the server holds the segment, it may be marked for removal: it goes away by itself
        // when both sides have detached, even if this process dies.
        shmctl(id, IPC_RMID, nullptr);
        if (err) {
            // The buffer is not in buffers_ yet, so the destructor would not detach this address.
            shmdt(address);
            return Error(fmt::format("attaching shared memory to the X server failed: {}", x_error_text(err.get())));
        }
        grabber->buffers_.push_back(buffer);
    }

    const xcb_query_extension_reply_t* xfixes_ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (xfixes_ext != nullptr && xfixes_ext->present) {
        // The XFixes protocol wants the client to state its version before it sends other
        // requests; Damage, further down, works the same way.
        Reply<xcb_xfixes_query_version_reply_t> version(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        if (version && version->major_version >= 1) {
            grabber->have_xfixes_ = true;
            grabber->conn_->xfixes_first_event = xfixes_ext->first_event;
            xcb_xfixes_select_cursor_input(c, screen->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
            xcb_flush(c);
        }
    }

    // Damage reports tell when the screen changed, so an unchanged screen costs no copies.
    const xcb_query_extension_reply_t* damage_ext = xcb_get_extension_data(c, &xcb_damage_id);
    if (damage_ext != nullptr && damage_ext->present) {
        Reply<xcb_damage_query_version_reply_t> version(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        // NON_EMPTY sends one event when the damaged region stops being empty, then stays quiet
        // until the region is cleared, which grab() does. If creating the object fails,
        // have_damage_ is left as it was and grabs do not wait for reports.
        if (version) {
            grabber->conn_->damage = xcb_generate_id(c);
            Reply<xcb_generic_error_t> err(xcb_request_check(
                c,
                xcb_damage_create_checked(c, grabber->conn_->damage, screen->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)));
            if (!err) {
                grabber->have_damage_ = true;
                grabber->conn_->damage_first_event = damage_ext->first_event;
            }
        }
    }
    return grabber;
}

// Detaches both sides of each buffer. The server's side is skipped when the connection is broken,
// but the local mappings are released either way.
ScreenGrabber::~ScreenGrabber() {
    if (conn_ && conn_->c != nullptr && !xcb_connection_has_error(conn_->c)) {
        for (const Buffer& b : buffers_) xcb_shm_detach(conn_->c, b.segment);
        if (have_damage_) xcb_damage_destroy(conn_->c, conn_->damage);
        // A round trip, so the detaches are done before the memory goes away.
        Reply<xcb_get_input_focus_reply_t> sync(
            xcb_get_input_focus_reply(conn_->c, xcb_get_input_focus(conn_->c), nullptr));
    }
    for (const Buffer& b : buffers_) shmdt(b.address);
}

bool ScreenGrabber::connection_lost() const { return xcb_connection_has_error(conn_->c) != 0; }

// Empties the event queue without blocking. It only ever sets flags; grab() clears damaged_ and
// refresh_cursor() clears cursor_stale_, so a change seen here is kept until it has been dealt
// with.
void ScreenGrabber::poll_events() {
    xcb_connection_t* c = conn_->c;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        // The top bit only marks events sent by another client. Errors of unchecked requests
        // arrive here as type 0, match neither test and are dropped.
        const uint8_t type = event->response_type & 0x7F;
        if (have_xfixes_ && type == conn_->xfixes_first_event + XCB_XFIXES_CURSOR_NOTIFY) cursor_stale_ = true;
        if (have_damage_ && type == conn_->damage_first_event + XCB_DAMAGE_NOTIFY) damaged_ = true;
        std::free(event);
    }
}

// Returns false, with the buffer untouched, when nothing visible has changed since the last grab.
// The first call copies in any case, and without Damage so does each later one, because nothing
// would tell of a change.
Result<bool> ScreenGrabber::grab_if_changed(int index) {
    xcb_connection_t* c = conn_->c;
    if (xcb_connection_has_error(c)) return Error("the connection to the X server was lost");
    if (have_damage_ && grabbed_once_) {
        // The reply also brings in the events the server sent before it, so poll_events() sees the
        // damage up to this moment. The position is compared separately because the pointer is
        // drawn into the picture here, and moving it need not damage the screen.
        Reply<xcb_query_pointer_reply_t> pointer(
            xcb_query_pointer_reply(c, xcb_query_pointer(c, conn_->root), nullptr));
        poll_events();
        const bool moved = pointer && (pointer->root_x != last_pointer_x_ || pointer->root_y != last_pointer_y_);
        if (!damaged_ && !moved && !cursor_stale_) return false;
    }
    Status grabbed = grab(index);
    if (!grabbed.ok()) return grabbed.error();
    return true;
}

// Fills buffer `index`, which must be one of those made by open(), whether or not the screen
// changed. The requests are all sent before the first reply is awaited, so they share one wait.
Status ScreenGrabber::grab(int index) {
    xcb_connection_t* c = conn_->c;
    if (xcb_connection_has_error(c)) return Error("the connection to the X server was lost");
    const Buffer& b = buffers_[static_cast<size_t>(index)];
    // Damage from here on is news for the next call: it is cleared before the copy, not after.
    if (have_damage_) {
        // Passing no regions clears all the damage and lets the next change be reported. A change
        // during the copy may then cause one grab too many, but is not lost.
        xcb_damage_subtract(c, conn_->damage, XCB_NONE, XCB_NONE);
        damaged_ = false;
    }
    // Takes all planes and writes them from the start of the segment. The pixels are complete only
    // once the reply is here, so the buffer must not be touched before that.
    const auto image_cookie =
        xcb_shm_get_image(c, conn_->root, static_cast<int16_t>(monitor_.x), static_cast<int16_t>(monitor_.y),
                          static_cast<uint16_t>(monitor_.width), static_cast<uint16_t>(monitor_.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, b.segment, 0);
    const auto pointer_cookie = xcb_query_pointer(c, conn_->root);

    xcb_generic_error_t* raw_error = nullptr;
    Reply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(c, image_cookie, &raw_error));
    // Takes ownership of the error, so it is freed on each path out.
    Reply<xcb_generic_error_t> error(raw_error);
    Reply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c, pointer_cookie, nullptr));
    // Cursor shape changes arrive as events; only then is the image fetched again.
    poll_events();
    if (!image) {
        // The damage was already cleared on the server, so without this flag a still screen would
        // not be tried again.
        damaged_ = true;  // try again next time whatever the reports say
        if (error) return Error(x_error_text(error.get()));
        return Error("the connection to the X server was lost");
    }
    grabbed_once_ = true;
    // Remembers the position that is drawn into this picture, so the next call compares against
    // what the picture shows.
    if (pointer) {
        last_pointer_x_ = pointer->root_x;
        last_pointer_y_ = pointer->root_y;
    }
    // When the pointer is on another X screen, its coordinates do not belong to this root window
    // and nothing is drawn. The blend must follow the image reply, or the server's copy could
    // overwrite it.
    if (have_xfixes_ && pointer && pointer->same_screen) {
        if (cursor_stale_) refresh_cursor();
        blend_cursor(b.view, pointer->root_x, pointer->root_y);
    }
    return {};
}

// Fetches the cursor's size, hotspot and pixels and keeps them for later grabs, so a pointer that
// only moves costs no further fetch.
void ScreenGrabber::refresh_cursor() {
    xcb_connection_t* c = conn_->c;
    Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!reply) return;  // tried again at the next shape change
    cursor_stale_ = false;
    cursor_width_ = reply->width;
    cursor_height_ = reply->height;
    cursor_xhot_ = reply->xhot;
    cursor_yhot_ = reply->yhot;
    const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    const int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
    // Fewer pixels than the size promises would make the copy below read past the reply. A zero
    // size makes blend_cursor() draw nothing until a new shape arrives.
    if (count < cursor_width_ * cursor_height_) {
        cursor_width_ = cursor_height_ = 0;
        return;
    }
    // Copied because the reply that holds the pixels is freed on return.
    cursor_pixels_.assign(pixels, pixels + static_cast<ptrdiff_t>(cursor_width_) * cursor_height_);
}

void ScreenGrabber::blend_cursor(const GrabBuffer& target, int root_x, int root_y) {
    if (cursor_width_ == 0 || cursor_height_ == 0) return;
    // Turns the hotspot's place on the root window into the cursor's top left corner within the
    // monitor. With the pointer at x 2000, a hotspot of 4 and a monitor starting at 1920, that is
    // 2000 - 4 - 1920 = 76. At x 1921 it is -3, so the corner can lie outside the picture.
    composite_cursor(BgrxPicture{target.data, target.width, target.height, target.stride}, cursor_pixels_.data(),
                     cursor_width_, cursor_height_, root_x - cursor_xhot_ - monitor_.x,
                     root_y - cursor_yhot_ - monitor_.y);
}

}  // namespace orvel::x11
