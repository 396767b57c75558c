// A streaming engine library someone else left where the program might look for one: its start-up
// code, which runs as it is loaded, leaves a mark in the environment.
#include <cstdlib>

#include "commands/publisher_port.h"

__attribute__((constructor)) static void mark_that_it_ran() { ::setenv("ORVEL_PLANTED_ENGINE_RAN", "1", 1); }

extern "C" __attribute__((visibility("default"))) orvel::commands::Publisher* orvelstream_engine_publisher(
    const char*, const orvel::commands::EngineHost*) {
    return nullptr;
}
