// ICE servers announced in a WHIP answer's Link headers (RFC 8288 syntax, WHIP's "ice-server"
// relation):
//
//   Link: <stun:stun.example.net>; rel="ice-server"
//   Link: <turn:turn.example.net?transport=tcp>; rel="ice-server"; username="user";
//         credential="pass"; credential-type="password"
//
//   auto found = ice_servers_from_links(link_header_values);
//   for (auto& why : found.ignored) log ...;                 // never holds a credential
//   pc->add_ice_servers(found.servers);
//
// A header value that does not parse is ignored from the point where it stops making sense (the
// links before it stay), and so is an ice-server link the connection could not use (a scheme
// other than stun/turn/turns, TURN without its credential, another credential type). Links of
// other relations are skipped without a word. Pure function; any thread.
#pragma once

#include <string>
#include <vector>

#include "webrtc_pub/rtc/ice_server.h"

namespace orvel::webrtc_pub {

struct LinkIceServers {
    std::vector<rtc::IceServer> servers;  // one URL each, in the order announced
    std::vector<std::string> ignored;     // why a header or link was left out; no secret in it
};

LinkIceServers ice_servers_from_links(const std::vector<std::string>& link_values);

}  // namespace orvel::webrtc_pub
