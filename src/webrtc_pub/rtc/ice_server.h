// ICE servers: the STUN and TURN servers a connection gathers its candidates with, as users write
// them (the browser's `iceServers` form) and as webrtcbin takes them.
//
//   auto servers = ice_servers_from_json(
//       R"([{"urls": "stun:stun.example.org"},
//           {"urls": ["turn:turn.example.org?transport=tcp"], "username": "u", "credential": "p"}])");
//   turn_for_webrtcbin("turn:turn.example.org?transport=tcp", "u@x", "p:w")
//       // "turn://u%40x:p%3Aw@turn.example.org:3478?transport=tcp"
//
// Credentials are secrets: no error text of this module contains a username, a credential or a
// whole URL (a user may have pasted credentials into one), only the position of the entry.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvel::rtc {

// One entry: its URLs ("stun:", "turn:" or "turns:", RFC 7064/7065) and, for TURN, the
// long-term credential.
struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;

    bool operator==(const IceServer&) const = default;
};

enum class IceUrlKind { Stun, Turn };

// Which kind of server `url` names, judged by its scheme alone ("stun:" / "turn:" / "turns:",
// letter case ignored). Errors: "stuns: is not supported", "not a STUN or TURN URL".
Result<IceUrlKind> ice_url_kind(std::string_view url);

// "turn[s]:host[:port][?transport=udp|tcp]" plus its credential → webrtcbin's
// "turn[s]://user:credential@host:port[?transport=tcp]": user and credential percent-encoded (all
// but unreserved characters), the port 3478 (turn) or 5349 (turns) when none is given, "udp" left
// out as webrtcbin's default. Errors (no secret in them): "a TURN server needs a username and a
// credential", "not a TURN URL", "bad TURN host", "bad TURN port", "transport must be udp or tcp".
Result<std::string> turn_for_webrtcbin(std::string_view url, std::string_view username, std::string_view credential);

// A list in the browser's `iceServers` form: a JSON array of objects, each with "urls" (a string
// or an array of strings) and, for TURN URLs, "username" and "credential"; "credentialType", when
// present, must be "password". Every URL is checked as the connection will use it. Errors name the
// entry by position: "entry 2: ...", "entry 2, URL 1: ...".
Result<std::vector<IceServer>> ice_servers_from_json(std::string_view text);

}  // namespace orvel::rtc
