/*
 * Decides where a WHIP exchange may connect, when its token goes along and which announced ICE
 * servers are used. The request side works in steps: token_for picks the token for a URL,
 * connect_rules turns that choice and the address limit into rules, and connection_allowed applies
 * them to the class of the actual peer. ICE servers are first judged by URL alone and then by what
 * their hosts resolve to, against the same ordering of address classes. No state is kept between
 * calls; refusals come back as error values or text lines.
 */
#include "webrtc_pub/whip_policy.h"

#include <fmt/format.h>

#include "core/printable_text.h"
#include "net/url.h"
#include "webrtc_pub/rtc/stun_url.h"

namespace orvel::webrtc_pub {
namespace {

// An announced URL in a left-out line: what the endpoint wrote, shortened, without control characters.
constexpr size_t kUrlShown = 200;

// Ports below 1024 belong to the system's own services; of those, DNS, HTTP and HTTPS are where
// relays listen to pass firewalls. (STUN's 3478 and 5349 lie above.)
bool usable_port(unsigned port) { return port >= 1024 || port == 53 || port == 80 || port == 443; }

std::string refusal(AddressClass limit, AddressClass peer) {
    return fmt::format("a WHIP address on {} cannot send the client to {}", net::where_text(limit),
                       net::where_text(peer));
}

}  // namespace

std::optional<std::string> WhipAuth::token_for(std::string_view url) const {
    // left_origin is tested apart from the URL, so a URL back at the token's origin gets nothing
    // once it is set.
    if (bearer_token.empty() || left_origin || !same_origin(url, token_url)) return std::nullopt;
    return bearer_token;
}

ConnectRules connect_rules(std::string_view url, const std::optional<std::string>& token,
                           std::optional<AddressClass> most_private) {
    // Any scheme other than "https" counts as plain once a token goes along, so a URL without a
    // recognised scheme falls under the stricter rule.
    return ConnectRules{most_private, token.has_value() && net::url_parts(url).scheme != "https"};
}

// The two rules are independent and both must hold. With a public limit, a loopback peer fails the
// first even without a token; with no limit, a token over plain http still reaches loopback only.
Status connection_allowed(const ConnectRules& rules, AddressClass peer) {
    if (rules.most_private && more_private(peer, *rules.most_private)) return Error(refusal(*rules.most_private, peer));
    if (rules.token_over_plain_http && peer != AddressClass::Loopback) {
        return Error("a bearer token goes only over https or to this machine");
    }
    return {};
}

Status redirect_scheme_allowed(std::string_view from, std::string_view to) {
    const net::UrlParts target = net::url_parts(to);
    const bool allowed = target.scheme == "https" || (target.scheme == "http" && net::is_loopback_host(target.host) &&
                                                      net::url_parts(from).scheme == "http");
    if (allowed) return {};
    return Error("only https, or http on this machine");
}

bool same_origin(std::string_view a, std::string_view b) {
    const net::UrlParts x = net::url_parts(a);
    const net::UrlParts y = net::url_parts(b);
    // Without the checks for empty parts, two URLs that both fail to parse would compare as equal
    // and share an origin.
    return !x.scheme.empty() && !x.host.empty() && x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

Status resource_allowed(std::optional<AddressClass> most_private, const std::vector<AddressClass>& resource_classes) {
    // The token rule is off because only the address classes are judged here. An empty list
    // passes.
    const ConnectRules rules{most_private, false};
    for (AddressClass c : resource_classes) {
        if (Status st = connection_allowed(rules, c); !st) return st;
    }
    return {};
}

std::optional<IceServerAddress> ice_server_address(std::string_view url) {
    // The forms webrtcbin is handed (rtc/ice_server.h, rtc/stun_url.h): "stun://host:port" and
    // "turn[s]://user:credential@host:port[?transport=tcp]", so the host judged is the one used.
    auto kind = rtc::ice_url_kind(url);
    if (!kind.ok()) return std::nullopt;
    std::string form;
    if (kind.value() == rtc::IceUrlKind::Stun) {
        form = rtc::stun_for_webrtcbin(url);
        if (form.empty()) return std::nullopt;
        form = form.substr(form.find("://") + 3);
    } else {
        auto turn = rtc::turn_for_webrtcbin(url, "u", "p");
        if (!turn.ok()) return std::nullopt;
        form = turn.value().substr(turn.value().find('@') + 1);
        form = form.substr(0, form.find('?'));
    }
    // The last colon is the one before the port, as an IPv6 host has colons of its own:
    // "[::1]:3478" splits into "[::1]" and 3478.
    const size_t colon = form.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    IceServerAddress address{form.substr(0, colon), 0};
    // Builds the number digit by digit (3, 34, 347, 3478) and takes the text after the colon to be
    // digits only, as the converted form provides.
    for (char c : form.substr(colon + 1)) address.port = address.port * 10 + static_cast<unsigned>(c - '0');
    return address;
}

AnnouncedIceServers usable_announced_servers(const std::vector<rtc::IceServer>& servers,
                                             std::optional<AddressClass> whip_class, const ResolveHosts& resolve) {
    // An unknown class means the strictest limit here, whereas in connection_allowed it means no
    // limit.
    const AddressClass limit = whip_class.value_or(AddressClass::Public);
    AnnouncedIceServers out;
    auto leave_out = [&out](const rtc::IceServer& s, std::string_view why) {
        const std::string url = s.urls.empty() ? std::string() : s.urls.front();
        out.left_out.push_back(fmt::format("ice-server {} left out: {}", printable_text(url, kUrlShown), why));
    };
    // First what the URL alone says, for as many servers as may be used.
    std::vector<const rtc::IceServer*> candidates;
    std::vector<std::string> hosts;
    for (const rtc::IceServer& server : servers) {
        // Exactly one URL is required because only the first is judged; a second would be used
        // unchecked.
        const auto address = server.urls.size() == 1 ? ice_server_address(server.urls.front()) : std::nullopt;
        if (!address) {
            leave_out(server, "not a usable STUN or TURN address");
            continue;
        }
        if (!usable_port(address->port)) {
            leave_out(server, fmt::format("port {} is a system service's", address->port));
            continue;
        }
        // A host whose class is known without a look-up is refused here, before it can take one of
        // the limited places.
        if (auto literal = net::host_address_class(address->host); literal && more_private(*literal, limit)) {
            leave_out(server, refusal(limit, *literal));
            continue;
        }
        // The limit counts candidates before their look-up. Of ten that pass the URL checks, two
        // are counted as beyond it, and they do not move up if some of the eight fail to resolve.
        if (candidates.size() == kMaxAnnouncedIceServers) {
            ++out.beyond_limit;
            continue;
        }
        // The pointers refer to the caller's vector, which outlives this call. Both lists grow
        // together, so index i means the same server in each and in the rows of resolve.
        candidates.push_back(&server);
        hosts.push_back(address->host);
    }
    // Then what each host resolves to now; nothing is more private than this machine, so a WHIP
    // address there needs no look-up.
    if (limit == AddressClass::Loopback) {
        for (const rtc::IceServer* server : candidates) out.used.push_back(*server);
        return out;
    }
    // Without a resolver there are no rows, and every candidate is then left out as unresolved.
    const std::vector<std::vector<AddressClass>> classes = resolve ? resolve(hosts) : decltype(classes)();
    for (size_t i = 0; i < candidates.size(); ++i) {
        const std::vector<AddressClass> none;
        const std::vector<AddressClass>& of_host = i < classes.size() ? classes[i] : none;
        if (of_host.empty()) {
            leave_out(*candidates[i], "its host does not resolve");
            continue;
        }
        bool allowed = true;
        // One address beyond the limit rules out the whole host, even if its others are public,
        // since the connection might use any of them. Stopping there gives one line per server.
        for (AddressClass c : of_host) {
            if (more_private(c, limit)) {
                leave_out(*candidates[i], refusal(limit, c));
                allowed = false;
                break;
            }
        }
        if (allowed) out.used.push_back(*candidates[i]);
    }
    return out;
}

}  // namespace orvel::webrtc_pub
