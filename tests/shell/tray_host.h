// A minimal notification-area host for tests: owns the X system-tray selection of a display and
// docks every icon that asks (XEmbed) into a small window at a known place, so a test can click the
// program's real tray icon and its real menu.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"

namespace orvel::testing {

// How many mapped override-redirect windows (popup menus among them) the display shows.
int visible_popup_windows(const std::string& display_name);

// How many mapped top-level windows carry this title.
int count_windows_titled(const std::string& display_name, const std::string& title);

// Asks every top-level window with this title to close, as a window manager's close button does
// (WM_DELETE_WINDOW). Returns how many were asked.
int close_windows_titled(const std::string& display_name, const std::string& title);

// Takes the keyboard focus away from every window of the display, as switching to another program
// does.
void take_focus_away(const std::string& display_name);

class TrayHost {
public:
    // Takes the tray selection on `display_name`; docked icons appear at (x, y), `size` pixels square.
    static Result<std::unique_ptr<TrayHost>> start(const std::string& display_name, int x, int y, int size = 24);
    ~TrayHost();

    // How many icons have docked so far; the first sits at (x, y), each next one `size` further left.
    int docked() const { return docked_.load(); }
    // The middle of the newest icon that is still docked.
    int centre_x() const { return centre_x_.load(); }
    int centre_y() const { return centre_y_.load(); }

private:
    TrayHost() = default;
    void run();

    void* display_ = nullptr;
    unsigned long owner_ = 0;
    int x_ = 0, y_ = 0, size_ = 24;
    std::atomic<bool> stop_{false};
    std::atomic<int> docked_{0};
    std::atomic<int> centre_x_{0};
    std::atomic<int> centre_y_{0};
    std::thread thread_;
};

}  // namespace orvel::testing
