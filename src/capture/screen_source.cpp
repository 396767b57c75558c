/*
 * Decides from environment variables alone, without contacting a display server or the portal, so
 * a returned source may still fail to open.
 */
#include "capture/screen_source.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

namespace orvel {

Result<ScreenSource> choose_screen_source() {
    if (const char* forced = std::getenv(kScreenSourceVariable); forced != nullptr && *forced != '\0') {
        const std::string_view value(forced);
        if (value == "x11") return ScreenSource::X11;
        if (value == "portal") return ScreenSource::Portal;
        // The value is shown, but only a short and printable part of it.
        std::string shown;
        for (char c : value.substr(0, 32)) shown.push_back(c >= 0x20 && c < 0x7F ? c : '?');
        return Error(fmt::format("{} must be \"x11\" or \"portal\", not \"{}\"", kScreenSourceVariable, shown));
    }
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    // Either sign is enough: a non-empty WAYLAND_DISPLAY selects the portal even when
    // XDG_SESSION_TYPE is "x11".
    if ((wayland != nullptr && *wayland != '\0') || (session != nullptr && std::string_view(session) == "wayland"))
        return ScreenSource::Portal;
    return ScreenSource::X11;
}

}  // namespace orvel
