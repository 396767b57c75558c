/*
 * Turns Link header values into ICE servers in two passes per value: parse_links walks the text
 * once with a forward-only cursor and collects targets with their parameters, then
 * ice_servers_from_links keeps the links whose relation, scheme and credentials fit. Parsing knows
 * nothing about ICE, and the second pass never sees raw header text. A syntax error ends only its
 * own value: its reason is recorded, and the links already read and the remaining values are still
 * handled.
 */
#include "webrtc_pub/whip_link.h"

#include "core/ascii.h"
#include "webrtc_pub/rtc/stun_url.h"

#include <optional>
#include <string_view>
#include <utility>

namespace orvel::webrtc_pub {
namespace {

// The cast makes bytes from 128 up compare as large numbers where char is signed, so they are
// refused along with controls, space and DEL.
bool token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// A cursor over one header value.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    void skip_ows() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
    }
    bool done() const { return at_ >= text_.size(); }
    bool take(char c) {
        if (done() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    // Consumes the end character but leaves it out of the result. When it is missing, the cursor
    // stays where it was.
    std::optional<std::string_view> until(char end) {
        const size_t stop = text_.find(end, at_);
        if (stop == std::string_view::npos) return std::nullopt;
        std::string_view out = text_.substr(at_, stop - at_);
        at_ = stop + 1;
        return out;
    }
    // May return an empty view without moving, so callers must check for that or they would take a
    // separator for a name or value.
    std::string_view token() {
        const size_t start = at_;
        while (!done() && token_char(text_[at_])) ++at_;
        return text_.substr(start, at_ - start);
    }
    // Without an opening quote nothing is consumed, so the caller can still try a token. With one
    // but no closing quote, the rest of the text is used up before it fails.
    std::optional<std::string> quoted() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (!done()) {
            const char c = text_[at_++];
            if (c == '"') return out;
            // A backslash makes the next character literal: a\"b inside the quotes gives a"b, and
            // the escaped quote does not end the string.
            if (c == '\\') {
                if (done()) return std::nullopt;
                out += text_[at_++];
            } else {
                out += c;
            }
        }
        return std::nullopt;
    }

private:
    std::string_view text_;
    size_t at_ = 0;
};

struct Link {
    std::string target;
    std::vector<std::pair<std::string, std::string>> params;  // names in lower case; first one counts

    // The pointer refers into params and holds only until that vector changes.
    const std::string* param(std::string_view name) const {
        for (const auto& [n, v] : params) {
            if (n == name) return &v;
        }
        return nullptr;
    }
};

// The links of one header value, or the reason it stops parsing (the links before it are kept).
std::vector<Link> parse_links(std::string_view value, std::optional<std::string>& broken) {
    std::vector<Link> links;
    Reader r(value);
    while (true) {
        // Empty list elements are passed over, so ", ,<stun:a>" gives one link and a value of only
        // commas and blanks gives none, without an error.
        r.skip_ows();
        while (r.take(',')) r.skip_ows();
        if (r.done()) return links;
        if (!r.take('<')) {
            broken = "malformed Link header (a link must start with <)";
            return links;
        }
        auto target = r.until('>');
        if (!target) {
            broken = "malformed Link header (no closing >)";
            return links;
        }
        Link link{std::string(*target), {}};
        while (true) {
            r.skip_ows();
            // Commas inside <...> or quotes were consumed by until() and quoted(), so one seen
            // here really ends the link.
            if (r.done() || r.take(',')) break;
            if (!r.take(';')) {
                broken = "malformed Link header (parameters must be separated by ;)";
                return links;
            }
            r.skip_ows();
            const std::string name = ascii_lower(r.token());
            if (name.empty()) {
                broken = "malformed Link header (a parameter without a name)";
                return links;
            }
            r.skip_ows();
            std::string param_value;
            if (r.take('=')) {
                r.skip_ows();
                // After an unterminated quote the cursor is at the end, so the token below comes
                // out empty and the value is reported as broken.
                if (auto q = r.quoted()) {
                    param_value = std::move(*q);
                } else {
                    std::string_view t = r.token();
                    if (t.empty()) {
                        broken = "malformed Link header (a parameter value that is neither a token nor quoted)";
                        return links;
                    }
                    param_value = std::string(t);
                }
            }
            // A parameter without "=" is stored with an empty value, and that also blocks a later
            // one of the same name.
            if (link.param(name) == nullptr) link.params.emplace_back(name, std::move(param_value));
        }
        // A link is added only once all its parameters have parsed; an error among them drops the
        // whole link, not just the parameter.
        links.push_back(std::move(link));
    }
}

// The relation may list several names: "next ICE-Server" is cut at index 4, "next" does not match,
// and "ICE-Server" matches once in lower case.
bool is_ice_server(const Link& link) {
    const std::string* rel = link.param("rel");
    if (rel == nullptr) return false;
    std::string_view rels = *rel;
    while (!rels.empty()) {
        const size_t space = rels.find_first_of(" \t");
        if (ascii_lower(rels.substr(0, space)) == "ice-server") return true;
        // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing away
        // and the last name would be tested forever.
        if (space == std::string_view::npos) break;
        rels.remove_prefix(space + 1);
    }
    return false;
}

}  // namespace

LinkIceServers ice_servers_from_links(const std::vector<std::string>& link_values) {
    LinkIceServers out;
    for (const std::string& value : link_values) {
        std::optional<std::string> broken;
        const std::vector<Link> links = parse_links(value, broken);
        if (broken) out.ignored.push_back(*broken);
        for (const Link& link : links) {
            if (!is_ice_server(link)) continue;
            auto kind = rtc::ice_url_kind(link.target);
            if (!kind.ok()) {
                out.ignored.push_back("ice-server link ignored: " + kind.error().full_text());
                continue;
            }
            rtc::IceServer server{{link.target}, {}, {}};
            if (kind.value() == rtc::IceUrlKind::Turn) {
                const std::string* type = link.param("credential-type");
                // A missing credential-type is accepted as a password; only a different one rules
                // the link out.
                if (type != nullptr && ascii_lower(*type) != "password") {
                    out.ignored.push_back("ice-server link ignored: credential-type is not \"password\"");
                    continue;
                }
                if (const std::string* user = link.param("username")) server.username = *user;
                if (const std::string* credential = link.param("credential")) server.credential = *credential;
                // Only the success of the conversion matters here. The server keeps the announced
                // URL, with user name and credential in their own fields.
                if (auto turn = rtc::turn_for_webrtcbin(link.target, server.username, server.credential); !turn.ok()) {
                    out.ignored.push_back("ice-server link ignored: " + turn.error().full_text());
                    continue;
                }
            } else if (rtc::stun_for_webrtcbin(link.target).empty()) {
                out.ignored.push_back("ice-server link ignored: not a valid STUN URL");
                continue;
            }
            out.servers.push_back(std::move(server));
        }
    }
    return out;
}

}  // namespace orvel::webrtc_pub
