// The primary monitor of an X11 display, grabbed through MIT-SHM into buffers shared with the X
// server, with the cursor image blended in. XCB rather than Xlib: errors stay with the request
// that caused them and a lost connection is a state, never a process exit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvel::x11 {

struct MonitorRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// One picture in system memory: B, G, R, X bytes per pixel.
struct GrabBuffer {
    uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

class ScreenGrabber {
public:
    // Connects to $DISPLAY (or `display_name`), finds the primary monitor (RandR's primary output;
    // without one, the monitor at the origin of the screen, as the primary one is elsewhere; without
    // RandR, the whole root window) and sets up `buffer_count`
    // shared-memory buffers of its size. Fails with a clear text when the display cannot be opened
    // or lacks what capture needs.
    static Result<std::unique_ptr<ScreenGrabber>> open(int buffer_count, const char* display_name = nullptr);
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    // The primary monitor's rectangle at start-up; the capture size for the whole run.
    const MonitorRect& monitor() const { return monitor_; }
    // True when the rectangle came from a RandR CRTC (false: the whole root window).
    bool from_randr() const { return from_randr_; }
    const GrabBuffer& buffer(int index) const { return buffers_[static_cast<size_t>(index)].view; }

    // Copies the monitor into buffer `index` and blends the cursor in. An error leaves the buffer's
    // content undefined.
    Status grab(int index);
    // The same, but only when something changed since the last grab: the screen (as the X server's
    // damage reports say), the pointer's position or the cursor's shape. Gives false, leaving the
    // buffer alone, when nothing did. Without the DAMAGE extension every call grabs.
    Result<bool> grab_if_changed(int index);
    // True once the connection to the X server is lost for good.
    bool connection_lost() const;

private:
    struct Buffer {
        GrabBuffer view;
        uint32_t segment = 0;
        void* address = nullptr;
    };
    ScreenGrabber() = default;
    void refresh_cursor();
    void blend_cursor(const GrabBuffer& target, int root_x, int root_y);

    struct Connection;
    std::unique_ptr<Connection> conn_;
    MonitorRect monitor_;
    bool from_randr_ = false;
    std::vector<Buffer> buffers_;
    void poll_events();

    bool have_xfixes_ = false;
    bool have_damage_ = false;
    bool damaged_ = true;
    bool grabbed_once_ = false;
    int last_pointer_x_ = -1;
    int last_pointer_y_ = -1;
    bool cursor_stale_ = true;
    // The current cursor image, premultiplied ARGB, refetched only when the server says it changed.
    std::vector<uint32_t> cursor_pixels_;
    int cursor_width_ = 0;
    int cursor_height_ = 0;
    int cursor_xhot_ = 0;
    int cursor_yhot_ = 0;
};

}  // namespace orvel::x11
