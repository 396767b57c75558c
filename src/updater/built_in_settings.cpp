// The program's updater with this build's settings. Alone in its file (and library) so that a test
// build of the program can link an updater with other settings in its place.
#include "core/build_config.h"
#include "updater/install_location.h"
#include "updater/updater_commands.h"

namespace orvel::updater {

Updater& built_in_updater() {
    UpdaterSettings s;
    s.endpoint = std::string(config::update_endpoint);
    s.public_key = std::string(config::update_pubkey);
    s.current_version = std::string(config::version);
    s.program = running_program();
    // Worker threads may use it up to the process's last instant: never destroyed.
    static Updater* updater = new Updater(std::move(s));
    return *updater;
}

}  // namespace orvel::updater
