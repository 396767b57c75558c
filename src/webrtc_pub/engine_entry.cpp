// The entry of the streaming engine library (commands/publisher_port.h): the window loads it when
// its first stream starts. The library carries its own copy of the lower modules; their state
// (the log above all) is set up here, once, as the program set up its own.
#include <string_view>

#include "commands/publisher_port.h"
#include "core/build_config.h"
#include "core/log.h"
#include "webrtc_pub/publisher_session.h"

extern "C" __attribute__((visibility("default"))) orvel::commands::Publisher* orvelstream_engine_publisher(
    const char* version) {
    if (version == nullptr || std::string_view(version) != orvel::config::version) return nullptr;
    static orvel::webrtc_pub::WebrtcPublisher* publisher = [] {
        orvel::log::init();
        return new orvel::webrtc_pub::WebrtcPublisher();  // lives as long as the process
    }();
    return publisher;
}

// The entry's type is the one the window calls through.
static_assert(std::is_same_v<decltype(&orvelstream_engine_publisher), orvel::commands::EngineEntry>);
