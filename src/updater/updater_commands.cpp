/*
 * Exposes the updater to the page as two dispatcher commands and hands its errors on as the
 * command's own; the install acts on what an earlier check remembered.
 */
#include "updater/updater_commands.h"

namespace orvel::updater {

// Both handlers hold the updater by reference, so it must outlive them.
void register_updater_commands(commands::Dispatcher& dispatcher, Updater& updater) {
    using commands::Json;
    using commands::Runs;
    dispatcher.add("plugin:updater|check", Runs::Async, {}, [&updater](const Json&) -> Result<Json> {
        auto found = updater.check();
        if (!found) return found.error();
        if (!*found) return Json(nullptr);
        return (*found)->to_json();
    });
    dispatcher.add("plugin:updater|download_and_install", Runs::Async, {}, [&updater](const Json&) -> Result<Json> {
        auto installed = updater.download_and_install();
        if (!installed) return installed.error();
        return Json(nullptr);
    });
}

}  // namespace orvel::updater
