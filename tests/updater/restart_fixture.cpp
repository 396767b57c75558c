// A small program in place of the real one for the restart test: its version is the text of the
// file "fixture-version" beside it, so two copies of this one binary make two versions. It records
// each start in $ORVEL_FIXTURE_LOG, checks the update host, installs what it finds and restarts
// into it the way the program does: the updater's restart program, with the same arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "updater/install_location.h"
#include "updater/updater.h"

namespace {

void record(const std::string& line) {
    std::ofstream out(std::getenv("ORVEL_FIXTURE_LOG"), std::ios::app);
    out << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvel::updater;
    orvel::log::init();
    const auto program = running_program();
    std::string version;
    std::ifstream(program.parent_path() / "fixture-version") >> version;
    std::string line = "started " + version + " pid " + std::to_string(::getpid());
    for (int i = 1; i < argc; ++i) line += std::string(" [") + argv[i] + "]";
    record(line);

    UpdaterSettings settings;
    settings.endpoint = std::getenv("ORVEL_FIXTURE_ENDPOINT");
    settings.public_key = std::getenv("ORVEL_FIXTURE_PUBKEY");
    settings.current_version = version;
    settings.program = program;
    Updater updater(settings);
    auto found = updater.check();
    if (!found) {
        record("check failed: " + found.error().full_text());
        return 2;
    }
    if (!*found) {
        record("up to date");
        return 0;
    }
    if (auto installed = updater.download_and_install(); !installed) {
        record("install failed: " + installed.error().full_text());
        return 3;
    }
    record("installed " + (*found)->version);
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    ::execv(updater.restart_program().c_str(), args.data());
    record("restart failed");
    return 4;
}
