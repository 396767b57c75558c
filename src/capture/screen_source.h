// Which screen source a stream captures from: the X server, or the desktop portal's screen cast on
// Wayland desktops, where an X client sees only other X clients. The session type decides, and
// ORVELSTREAM_SCREEN_SOURCE ("x11" or "portal") overrides it.
#pragma once

#include "core/error.h"

namespace orvel {

enum class ScreenSource { X11, Portal };

inline constexpr const char* kScreenSourceVariable = "ORVELSTREAM_SCREEN_SOURCE";

// The portal in a Wayland session (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland"), the X
// server elsewhere; the variable, when set and not empty, wins. An unknown value is an error that
// names the accepted ones.
Result<ScreenSource> choose_screen_source();

}  // namespace orvel
