// The STUN server address in the form webrtcbin takes.
//
// Users and the build write it the WebRTC way, "stun:host[:port]" (RFC 7064), while webrtcbin
// parses only "stun://host:port" — and takes any other text without complaint, then gathers
// without a server. So the address is checked and rewritten here, before webrtcbin sees it.
//
//   stun_for_webrtcbin("stun:stun.example.org")      // "stun://stun.example.org:3478"
//   stun_for_webrtcbin("stun:[2001:db8::1]:19302")   // "stun://[2001:db8::1]:19302"
//   stun_for_webrtcbin("turn:turn.example.org")      // "" (not a STUN URL)
//
// A pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvel::rtc {

// "stun:host[:port]" ("stun://" accepted too; an IPv6 host in brackets; port 3478 when none is
// given) → "stun://host:port". Empty when the text is not such a URL: another scheme, no host, a
// host with spaces or URL delimiters, a port outside 1..65535 or not all digits.
std::string stun_for_webrtcbin(std::string_view url);

}  // namespace orvel::rtc
