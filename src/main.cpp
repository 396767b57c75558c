// Start-up and the command line: `orvelstream` opens the window; `orvelstream publish` streams
// without it through the same stream commands.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cli/publish_handover.h"
#include "commands/permissions.h"
#include "core/build_config.h"
#include "core/companion_file.h"
#include "core/log.h"
#include "core/memory_policy.h"
#include "core/secret_environment.h"
#include "shell/app.h"
#include "shell/streaming_engine.h"

namespace {

// The quality names are typed out by hand, so a change to kQualityNames has to be repeated here.
void print_usage() {
    std::printf(
        "Usage:\n"
        "  orvelstream                      open the window\n"
        "  orvelstream publish [--whip-url URL | --whip-url-file PATH] [--quality p540|p1080|p1296|p2160]\n"
        "                      [--duration SEC]\n"
        "                                   stream the screen and system sound without the window;\n"
        "                                   the WHIP address may also come from ORVELSTREAM_WHIP_URL.\n"
        "                                   It is the stream's credential and other local users can\n"
        "                                   read arguments: prefer the file or the variable\n"
        "  orvelstream --version            print the version\n"
        "  orvelstream --help               print this help\n");
}

// What the engine is lent, with the ICE servers the program took from its environment.
orvel::commands::EngineHost engine_host() {
    // The full name picks the commands' function; a bare engine_host() would call this one again
    // without end.
    orvel::commands::EngineHost host = orvel::commands::engine_host();
    // Reads what take_secret_environment() took, so main has to call that first. With no servers
    // there, the field keeps what commands::engine_host() set.
    if (const auto& servers = orvel::secret_environment().ice_servers) host.ice_servers_json = servers->c_str();
    return host;
}

}  // namespace

int main(int argc, char** argv) {
    // First, while this is the only thread: nothing the program starts inherits them.
    orvel::take_secret_environment();
    orvel::return_large_buffers_to_the_system();
    orvel::keep_memory_in_small_pages();
    orvel::log::init();
    // Only the first argument chooses the mode, and it must match exactly; with none, the window
    // opens.
    if (argc > 1) {
        std::string_view arg = argv[1];
        if (arg == "--version" || arg == "-V") {
            // Printed by length, so the text needs no terminating NUL; %.*s wants that length as
            // an int.
            std::printf("orvelstream %.*s\n", static_cast<int>(orvel::config::version.size()),
                        orvel::config::version.data());
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            print_usage();
            return 0;
        }
        if (arg == "publish") {
            // The whole argument list goes along, "publish" included, and its options are not
            // checked here.
            const orvel::Error why = orvel::cli::hand_over_publish(argc, argv);  // returns only when it could not
            std::fprintf(stderr, "orvelstream: cannot start %s, which streams without the window: %s\n",
                         orvel::cli::kPublishExecutable, why.full_text().c_str());
            return 1;
        }
        if (arg == "--automation") {
            // The same start as without arguments; without this branch the flag would be turned
            // away as unknown. The engine lives in this frame until run_app has returned.
            orvel::shell::StreamingEngine publisher(orvel::own_executable(), engine_host());
            return orvel::shell::run_app(argc, argv, publisher);
        }
        std::fprintf(stderr, "orvelstream: unknown argument '%s'\n\n", argv[1]);
        print_usage();
        // Status 2 marks a wrong command line, apart from the 1 of a failed publish.
        return 2;
    }
    orvel::shell::StreamingEngine publisher(orvel::own_executable(), engine_host());
    return orvel::shell::run_app(argc, argv, publisher);
}
