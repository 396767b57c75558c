// The desktop the program's window tests run on: a 1280x800 Xvfb that this process (and the
// programs it starts) draws on, and a tray host docking icons at its top right corner.
#pragma once

#include <memory>

#include "core/error.h"
#include "shell/tray_host.h"
#include "support/desktop.h"

namespace orvel::testing {

constexpr int kDesktopWidth = 1280;
constexpr int kDesktopHeight = 800;

// Starts both and exports DISPLAY; the error says which of the two failed and why.
inline Status start_tray_desktop(std::unique_ptr<VirtualDisplay>& display, std::unique_ptr<TrayHost>& tray) {
    auto started = VirtualDisplay::start(kDesktopWidth, kDesktopHeight);
    if (!started.ok()) return started.error();
    display = std::move(started.value());
    display->export_env();
    auto host = TrayHost::start(display->name(), kDesktopWidth - 24, 0);
    if (!host.ok()) return host.error();
    tray = std::move(host.value());
    return {};
}

}  // namespace orvel::testing
