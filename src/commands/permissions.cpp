#include "commands/permissions.h"

namespace orvel::commands {

nlohmann::json check_screen_permission() { return true; }
nlohmann::json request_screen_permission() { return true; }
nlohmann::json open_screen_recording_settings() { return nullptr; }

void register_permission_commands(Dispatcher& dispatcher) {
    dispatcher.add("check_screen_permission", Runs::MainThread, {},
                   [](const Json&) -> Result<Json> { return check_screen_permission(); });
    dispatcher.add("request_screen_permission", Runs::MainThread, {},
                   [](const Json&) -> Result<Json> { return request_screen_permission(); });
    dispatcher.add("open_screen_recording_settings", Runs::MainThread, {},
                   [](const Json&) -> Result<Json> { return open_screen_recording_settings(); });
}

}  // namespace orvel::commands
