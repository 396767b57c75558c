// Where a WHIP server may send the client, and what goes along: the rules of the WHIP client's
// requests, apart from the HTTP code that follows them (whip.cpp).
//
// - Addresses are ordered public < private network < this machine (net/address_class.h). The WHIP
//   address's class is that of the address its POST connected to. No later request of the
//   exchange (a redirected POST, the PATCHes and the DELETE of the session resource) may connect
//   to a more private address: a server on the internet cannot aim the client at the user's
//   network or machine, one on the user's network cannot aim it at the machine. Names are judged
//   by the address each connection is about to be made to, so a name cannot resolve one way for
//   the check and another for the request; an address written in the URL is judged before anything
//   is tried (through a proxy, the connections only ever reach the proxy).
// - A redirect goes to https, or to plain http on this machine from plain http (never from https
//   down to http).
// - The bearer token goes only on requests to the WHIP address's origin (scheme, host and port),
//   and only while the exchange has never left it: once a redirect took the POST elsewhere, no
//   later request carries the token, not even one that points back. It goes over https, or over
//   plain http to this machine only; a plain-http address elsewhere is refused before anything is
//   sent.
// - ICE servers the answer announces are used only where the client could go anyway: hosts no
//   more private than the WHIP address, ports from 1024 up or the well-known 53, 80 and 443, and at
//   most kMaxAnnouncedIceServers of them.
//
// Error texts (each after "<address> refused: " in the caller's text):
//   "a WHIP address on the public internet cannot send the client to a private network" (and the
//   other pairs of where_text), "a bearer token goes only over https or to this machine",
//   "only https, or http on this machine".
//
// Pure functions (the resolver aside, which the caller hands in); any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/address_class.h"
#include "webrtc_pub/rtc/ice_server.h"

namespace orvel::webrtc_pub {

using net::AddressClass;

// Who may see the bearer token and where the requests after the POST may go.
struct WhipAuth {
    std::string bearer_token;  // empty: no Authorization header
    std::string token_url;     // the WHIP address the token was given for
    // A redirect of the POST left token_url's origin: no later request carries the token.
    bool left_origin = false;
    // The class of the WHIP address as its POST reached it: no request may go to a more private
    // address. None: not known (no POST came before), no limit.
    std::optional<AddressClass> most_private;

    // The token when `url` has the same scheme, host and port as `token_url` and the exchange never
    // left that origin, else nothing.
    std::optional<std::string> token_for(std::string_view url) const;
};

// What one request may connect to.
struct ConnectRules {
    std::optional<AddressClass> most_private;  // none: any address
    bool token_over_plain_http = false;        // the request carries the token and is not https
};

// The rules of a request to `url` that carries `token` (or none), within `auth`'s limit.
ConnectRules connect_rules(std::string_view url, const std::optional<std::string>& token,
                           std::optional<AddressClass> most_private);

// Whether a connection to an address of class `peer` may be made under `rules`; the error is the
// reason, without the address.
Status connection_allowed(const ConnectRules& rules, AddressClass peer);

// Whether a 307/308 from `from` may take the POST to `to`, by scheme (see above). Error: "only
// https, or http on this machine".
Status redirect_scheme_allowed(std::string_view from, std::string_view to);

// Whether `a` and `b` share scheme, host and port (both must parse).
bool same_origin(std::string_view a, std::string_view b);

// Whether the session resource at `resource_url`, whose host has the address classes
// `resource_classes` (a literal's own, a name's as it resolves now), may be used within
// `most_private`: each of them must be. A name that does not resolve now is left to the check of
// each request. Error: as connection_allowed.
Status resource_allowed(std::optional<AddressClass> most_private, const std::vector<AddressClass>& resource_classes);

// At most this many ICE servers of an answer are used: a handful is all a connection needs, and
// each costs a connection attempt and log lines.
inline constexpr size_t kMaxAnnouncedIceServers = 8;

// ICE servers of an answer after the rules above.
struct AnnouncedIceServers {
    std::vector<rtc::IceServer> used;   // in the order announced
    std::vector<std::string> left_out;  // why each other one was left out (its URL, no credential)
    size_t beyond_limit = 0;            // usable ones beyond kMaxAnnouncedIceServers, not looked at
};

// The host of an announced STUN/TURN URL ("turn:host:port?transport=tcp"; IPv6 in brackets), as
// the connection will use it, and its port (3478, or 5349 for turns, when none is given). None
// when the URL gives no usable host or port.
struct IceServerAddress {
    std::string host;
    unsigned port = 0;
};
std::optional<IceServerAddress> ice_server_address(std::string_view url);

// The classes of each host's addresses (see net::resolve_address_classes), one row per host.
using ResolveHosts = std::function<std::vector<std::vector<AddressClass>>(const std::vector<std::string>& hosts)>;

// Keeps the announced `servers` that follow the rules for a WHIP address of class `whip_class`
// (none: unknown, taken as the public internet). Names are looked up through `resolve`, once,
// for the first servers only: no more than kMaxAnnouncedIceServers can be used.
AnnouncedIceServers usable_announced_servers(const std::vector<rtc::IceServer>& servers,
                                             std::optional<AddressClass> whip_class, const ResolveHosts& resolve);

}  // namespace orvel::webrtc_pub
