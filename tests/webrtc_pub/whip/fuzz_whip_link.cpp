// Link headers of a WHIP answer are outside input: any text gives servers the connection can use
// (each one TURN URL converts for webrtcbin) and reasons for what was left out, and no reason ever
// repeats a credential given in the header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "webrtc_pub/rtc/stun_url.h"
#include "webrtc_pub/whip_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Two header values: the text as it is, and the text split at its first line break.
    std::vector<std::string> values = {text};
    if (const size_t lf = text.find('\n'); lf != std::string::npos) {
        values = {text.substr(0, lf), text.substr(lf + 1)};
    }
    const auto found = orvel::webrtc_pub::ice_servers_from_links(values);
    for (const auto& server : found.servers) {
        if (server.urls.size() != 1) std::abort();
        auto kind = orvel::rtc::ice_url_kind(server.urls[0]);
        if (!kind.ok()) std::abort();
        if (kind.value() == orvel::rtc::IceUrlKind::Stun) {
            if (orvel::rtc::stun_for_webrtcbin(server.urls[0]).empty()) std::abort();
        } else if (!orvel::rtc::turn_for_webrtcbin(server.urls[0], server.username, server.credential).ok()) {
            std::abort();
        }
    }
    const std::string secret = "Cr3d-S3cr3t";
    const auto marked = orvel::webrtc_pub::ice_servers_from_links({text + "; credential=\"" + secret + "\""});
    for (const auto& why : marked.ignored) {
        if (why.find(secret) != std::string::npos) std::abort();
    }
    return 0;
}
