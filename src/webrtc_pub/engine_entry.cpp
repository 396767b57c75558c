// The entry of the streaming engine library (commands/publisher_port.h): the window loads it when
// its first stream starts. The library carries its own copy of the lower modules: its log is set
// up here, once, as the program set up its own, and its screen casts start through the program's.
#include <string_view>
#include <utility>

#include "capture/pipewire/screen_consent.h"
#include "commands/publisher_port.h"
#include "core/build_config.h"
#include "core/log.h"
#include "webrtc_pub/publisher_session.h"

extern "C" __attribute__((visibility("default"))) orvel::commands::Publisher* orvelstream_engine_publisher(
    const char* version, const orvel::commands::EngineHost* host) {
    if (version == nullptr || std::string_view(version) != orvel::config::version) return nullptr;
    static orvel::webrtc_pub::WebrtcPublisher* publisher = [host] {
        orvel::log::init();
        orvel::webrtc_pub::PublisherBackend backend = orvel::webrtc_pub::PublisherBackend::real();
        if (host != nullptr) {
            orvel::pipewire::start_screen_casts_with(host->start_screen_cast);
            if (host->ice_servers_json != nullptr) backend.ice_servers_json = host->ice_servers_json;
        }
        return new orvel::webrtc_pub::WebrtcPublisher(std::move(backend));  // lives as long as the process
    }();
    return publisher;
}

// The entry's type is the one the window calls through.
static_assert(std::is_same_v<decltype(&orvelstream_engine_publisher), orvel::commands::EngineEntry>);
