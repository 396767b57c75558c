#include "commands/permissions.h"

#include "capture/pipewire/screen_consent.h"
#include "capture/screen_source.h"

namespace orvel::commands {

namespace {

// A source the variable names wrongly is reported when the stream starts; until then the page
// is let through to the stream panel, where that error shows.
bool through_portal() {
    auto source = choose_screen_source();
    return source.ok() && source.value() == ScreenSource::Portal;
}

}  // namespace

nlohmann::json check_screen_permission() {
    if (!through_portal()) return true;
    return pipewire::screen_consent_known();
}

nlohmann::json request_screen_permission() {
    if (through_portal()) pipewire::request_screen_consent();
    return true;
}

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
