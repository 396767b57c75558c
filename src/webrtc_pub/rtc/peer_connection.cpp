#include "webrtc_pub/rtc/peer_connection.h"

namespace orvel::rtc {

std::string_view state_name(PeerConnectionState state) {
    switch (state) {
        case PeerConnectionState::New: return "new";
        case PeerConnectionState::Connecting: return "connecting";
        case PeerConnectionState::Connected: return "connected";
        case PeerConnectionState::Disconnected: return "disconnected";
        case PeerConnectionState::Failed: return "failed";
        case PeerConnectionState::Closed: return "closed";
    }
    return "unknown";
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(std::string_view) {
    return Error("peer connection: not built yet");
}

}  // namespace orvel::rtc
