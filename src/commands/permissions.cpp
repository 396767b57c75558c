#include "commands/permissions.h"

namespace orvel::commands {

nlohmann::json check_screen_permission() { return true; }
nlohmann::json request_screen_permission() { return true; }
nlohmann::json open_screen_recording_settings() { return nullptr; }

}  // namespace orvel::commands
