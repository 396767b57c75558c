// A streaming engine library built as another version than the program: its entry declines.
#include "commands/publisher_port.h"

extern "C" __attribute__((visibility("default"))) orvel::commands::Publisher* orvelstream_engine_publisher(
    const char*, const orvel::commands::EngineHost*) {
    return nullptr;
}
