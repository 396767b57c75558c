#include "webrtc_pub/rtc/ice_server.h"

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/bounded_json.h"
#include "webrtc_pub/rtc/stun_url.h"

namespace orvel::rtc {
namespace {

// Everything but RFC 3986's unreserved characters percent-encoded, so that a credential holding
// ":", "@" or "/" cannot end the user-info part of the URL webrtcbin parses.
std::string percent_encoded(std::string_view text) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

bool valid_host(std::string_view host) {
    if (host.empty()) return false;
    for (char c : host) {
        if (c <= ' ' || c == '/' || c == '?' || c == '#' || c == '@' || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

Result<IceUrlKind> ice_url_kind(std::string_view url) {
    const std::string lower = ascii_lower(url.substr(0, 6));
    if (lower.starts_with("stuns:")) return Error("stuns: is not supported");
    if (lower.starts_with("stun:")) return IceUrlKind::Stun;
    if (lower.starts_with("turn:") || lower.starts_with("turns:")) return IceUrlKind::Turn;
    return Error("not a STUN or TURN URL");
}

Result<std::string> turn_for_webrtcbin(std::string_view url, std::string_view username, std::string_view credential) {
    const std::string lower = ascii_lower(url.substr(0, 8));
    std::string_view scheme;
    std::string_view rest;
    for (std::string_view candidate : {"turns://", "turn://", "turns:", "turn:"}) {
        if (lower.starts_with(candidate)) {
            scheme = candidate.substr(0, candidate.find(':'));
            rest = url.substr(candidate.size());
            break;
        }
    }
    if (scheme.empty()) return Error("not a TURN URL");
    if (username.empty() || credential.empty()) return Error("a TURN server needs a username and a credential");

    bool tcp = false;
    if (const size_t q = rest.find('?'); q != std::string_view::npos) {
        const std::string query = ascii_lower(rest.substr(q + 1));
        if (query == "transport=tcp") {
            tcp = true;
        } else if (query != "transport=udp") {
            return Error("transport must be udp or tcp");
        }
        rest = rest.substr(0, q);
    }
    std::string_view host = rest;
    std::string_view port;
    if (rest.starts_with("[")) {  // [IPv6]:port
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) return Error("bad TURN host");
        host = rest.substr(0, close + 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(":")) return Error("bad TURN port");
            port = after.substr(1);
            if (port.empty()) return Error("bad TURN port");
        }
    } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty()) return Error("bad TURN port");
    }
    if (!valid_host(host)) return Error("bad TURN host");
    unsigned long port_number = scheme == "turns" ? 5349 : 3478;
    if (!port.empty()) {
        if (port.size() > 5) return Error("bad TURN port");
        port_number = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return Error("bad TURN port");
            port_number = port_number * 10 + static_cast<unsigned long>(c - '0');
        }
        if (port_number == 0 || port_number > 65535) return Error("bad TURN port");
    }
    return fmt::format("{}://{}:{}@{}:{}{}", scheme, percent_encoded(username), percent_encoded(credential),
                       ascii_lower(host), port_number, tcp ? "?transport=tcp" : "");
}

Result<std::vector<IceServer>> ice_servers_from_json(std::string_view text) {
    auto parsed = parse_bounded_json(text, JsonLimits{64 * 1024, 8});
    if (!parsed.ok()) return parsed.error();
    const nlohmann::json& list = parsed.value();
    if (!list.is_array()) return Error("not a JSON array of ICE servers");
    std::vector<IceServer> servers;
    for (size_t i = 0; i < list.size(); ++i) {
        const nlohmann::json& entry = list[i];
        const std::string where = fmt::format("entry {}", i + 1);
        if (!entry.is_object()) return Error(where + ": not an object");
        IceServer server;
        auto text_field = [&](const char* name, std::string& out) -> Status {
            auto it = entry.find(name);
            if (it == entry.end()) return {};
            if (!it->is_string()) return Error(fmt::format("{}: {} is not a string", where, name));
            out = it->get<std::string>();
            return {};
        };
        if (auto st = text_field("username", server.username); !st) return st.error();
        if (auto st = text_field("credential", server.credential); !st) return st.error();
        std::string credential_type = "password";
        if (auto st = text_field("credentialType", credential_type); !st) return st.error();
        if (credential_type != "password") return Error(where + ": credentialType must be \"password\"");

        auto urls = entry.find("urls");
        if (urls == entry.end()) return Error(where + ": urls is missing");
        if (urls->is_string()) {
            server.urls.push_back(urls->get<std::string>());
        } else if (urls->is_array() && !urls->empty()) {
            for (const auto& url : *urls) {
                if (!url.is_string()) return Error(where + ": urls holds something other than a string");
                server.urls.push_back(url.get<std::string>());
            }
        } else {
            return Error(where + ": urls is neither a string nor a list of strings");
        }
        for (size_t u = 0; u < server.urls.size(); ++u) {
            const std::string& url = server.urls[u];
            const std::string at = fmt::format("{}, URL {}", where, u + 1);
            auto kind = ice_url_kind(url);
            if (!kind.ok()) return Error(at, kind.error());
            if (kind.value() == IceUrlKind::Stun) {
                if (stun_for_webrtcbin(url).empty()) return Error(at + ": not a valid STUN URL");
            } else if (auto turn = turn_for_webrtcbin(url, server.username, server.credential); !turn.ok()) {
                return Error(at, turn.error());
            }
        }
        servers.push_back(std::move(server));
    }
    return servers;
}

}  // namespace orvel::rtc
