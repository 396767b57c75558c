// Screen-capture consent. On an X11 session any client may read the screen, so capture is always
// permitted and there is no settings page to open.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"

namespace orvel::commands {

nlohmann::json check_screen_permission();       // true
nlohmann::json request_screen_permission();     // true; no dialog
nlohmann::json open_screen_recording_settings();  // null; nothing opens

// Adds the three commands above (main thread, no arguments).
void register_permission_commands(Dispatcher& dispatcher);

}  // namespace orvel::commands
