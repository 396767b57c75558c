// The updater of the program's test build: the update host and key come from the test
// (ORVEL_TEST_UPDATE_ENDPOINT, ORVEL_TEST_UPDATE_PUBKEY), and the version is the text of the file
// "test-version" beside the program, so that two copies of one binary are two versions. Linked in
// place of the built-in one; never part of a package.
#include <cstdlib>
#include <fstream>

#include "core/build_config.h"
#include "updater/install_location.h"
#include "updater/updater_commands.h"

namespace orvel::updater {

Updater& built_in_updater() {
    static Updater* updater = [] {
        UpdaterSettings s;
        const char* endpoint = std::getenv("ORVEL_TEST_UPDATE_ENDPOINT");
        const char* key = std::getenv("ORVEL_TEST_UPDATE_PUBKEY");
        s.endpoint = endpoint ? endpoint : "";
        s.public_key = key ? key : "";
        s.program = running_program();
        std::ifstream(s.program.parent_path() / "test-version") >> s.current_version;
        if (s.current_version.empty()) s.current_version = std::string(config::version);
        return new Updater(std::move(s));
    }();
    return *updater;
}

}  // namespace orvel::updater
