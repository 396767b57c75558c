// Screen-capture consent. On an X11 session any client may read the screen, so capture is always
// permitted. On a Wayland desktop the screen is read through the desktop portal, which asks the
// user to pick a monitor: consent is that choice, kept as the portal's restore token, and granting
// opens the portal's dialog. Neither kind of session has a settings page of its own for it. The
// choice is kept in the key-value store; keep_screen_choice_in() says so to the capture side.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "commands/publisher_port.h"
#include "storage/kv_store.h"

namespace orvel::commands {

// The key-value store key that holds the screen choice (the portal's restore token).
inline constexpr const char* kRestoreTokenKey = "screencast.restore_token";

// Hands the screen-consent code a token store that keeps the choice in `store` under
// kRestoreTokenKey. The window and the command line call it once at start-up, before any stream.
void keep_screen_choice_in(storage::KvStore store);

// What the window lends the streaming engine it loads: its own screen consent, so that the
// engine's casts use the choice kept here.
EngineHost engine_host();

// X11: true. Wayland: true exactly when a usable choice is stored (or the desktop cannot keep
// one, so that a start asks instead).
nlohmann::json check_screen_permission();
// X11: true, no dialog. Wayland: opens the portal's selection on a thread of its own and returns
// true at once; the page's next check sees the stored choice.
nlohmann::json request_screen_permission();
nlohmann::json open_screen_recording_settings();  // null; nothing opens

// Adds the three commands above (main thread, no arguments).
void register_permission_commands(Dispatcher& dispatcher);

}  // namespace orvel::commands
