// A throw-away Wayland desktop for screen-cast tests, made of real components: a private session
// bus (dbus-daemon with a configuration of its own), PipeWire with WirePlumber, optionally
// PipeWire's PulseAudio server, the real xdg-desktop-portal, and under it either a test ScreenCast
// backend that casts a known moving picture (test_backend.cpp), or GNOME's own: mutter as a
// headless compositor with one virtual monitor and xdg-desktop-portal-gnome, whose dialog the test
// answers with the pointer. Everything lives in one temporary folder and dies with the test.
//
// export_env() points this process at it: the session bus, a Wayland session (so the screen cast
// is chosen), the PulseAudio server when there is one, and a data folder of its own, where it
// keeps the user's screen choice as the program does (the key-value store).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/desktop.h"

typedef struct _GDBusConnection GDBusConnection;

namespace orvel::testing {

enum class ScreenCastBackend { Test, Gnome };

struct PortalDesktopOptions {
    bool portal = true;  // false: a session bus without any portal (nor activatable services)
    ScreenCastBackend backend = ScreenCastBackend::Test;
    bool pulse = false;  // PipeWire's PulseAudio server, with a null sink as the default sink
    int width = 1280;    // the cast's picture (GNOME: the virtual monitor)
    int height = 720;
    std::string format = "bgrx";    // bgrx, rgbx or rgba
    uint32_t cursor_modes = 2 | 4;  // what the backend offers: 1 hidden, 2 embedded, 4 metadata
};

class PortalDesktop {
public:
    static Result<std::unique_ptr<PortalDesktop>> start(const PortalDesktopOptions& options = {});
    ~PortalDesktop();

    void export_env() const;
    const std::string& data_home() const { return data_home_; }
    // "unix:/…/pulse/native" when started with pulse.
    const std::string& pulse_server() const { return pulse_server_; }

    // GNOME: colour bars (GStreamer's "smpte" test picture, with moving noise in its lower right
    // corner) in a full-screen window.
    Status show_test_picture();
    // GNOME: how many selection dialogs xdg-desktop-portal-gnome has opened.
    int gnome_dialogs_opened() const;
    // GNOME: picks the monitor in the open dialog and presses Share, with the pointer.
    Status answer_gnome_dialog();

    // The test backend's controls (see test_backend.cpp).
    uint32_t dialog_count();
    void set_dialog_answer(const std::string& answer);  // "pick", "cancel" or "wait"
    uint32_t dialogs_closed();                          // open dialogs that a closed request took away
    void revoke();
    void end_streams();
    void close_sessions();
    void reject_restore();

    // The servers' process ids by name ("dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse",
    // "backend", "xdg-desktop-portal"), for figures of their CPU use.
    pid_t pid_of(const std::string& name) const;

private:
    PortalDesktop() = default;
    Result<void> call_control(const char* method, const char* arg, uint32_t* out_u, int32_t* out_i);
    Status wait_for_name(const std::string& name, int seconds);

    std::string dir_;
    std::string bus_address_;
    std::string data_home_;
    std::string pulse_server_;
    GDBusConnection* control_ = nullptr;
    std::vector<std::string> env_;
    std::string wayland_display_;
    std::string gnome_portal_log_;
    std::string pointer_session_;  // mutter's remote-desktop session that moves the pointer
    int width_ = 0;
    int height_ = 0;
    // Stopped in reverse order of start.
    std::vector<ChildProcess> processes_;
    std::vector<std::string> names_;
};

}  // namespace orvel::testing
