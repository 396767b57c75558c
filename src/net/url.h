// URL parsing, reference resolution and redaction, on libcurl's URL parser; the one place this
// program reads URLs (the WHIP client, the publisher, the updater).
//
// Threads: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "net/curl_handles.h"

namespace orvel::net {

// Parses an absolute URL and returns its normalised text: scheme and host in lower case, a default
// port dropped, dot segments removed. The error's message is the parser's reason (for example
// "Bad scheme" for a text without a scheme); callers add their own context ("bad whip_url").
Result<std::string> parse_absolute_url(std::string_view text);

// Resolves a URL reference against an absolute base URL: an absolute reference is used as it is,
// one starting with "/" keeps the base's scheme, host and port, a relative path is resolved against
// the base's path. Returns the normalised absolute URL or the parser's reason.
Result<std::string> resolve_url_reference(std::string_view base, std::string_view reference);

// The form of a URL that may be logged: "scheme://host:port/…". Path, query, fragment and any
// user name or password are left out because they can carry the stream's publishing credential.
// The port is always shown (the scheme's default when the URL has none). A text that does not
// parse as a URL yields "<invalid URL>".
std::string redact_url(std::string_view url);

// The text parsed into libcurl's handle as it stands (no tidying), whatever its scheme: the caller
// says which schemes it takes. Keeping the handle lets a check and the transfer read one parse, so
// they cannot disagree about the host. The error's message is the parser's reason ("Bad scheme").
Result<Url> parse_url(std::string_view text);

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // lower case; IPv6 in brackets
    std::string port;    // the scheme's default when the URL names none
    std::string path;    // raw, as in the URL
    std::string query;   // raw, without "?"
};

// The parts of a parsed URL; a part the URL lacks stays empty.
UrlParts url_parts(CURLU* url);
// The same from text; every part is empty when the text does not parse.
UrlParts url_parts(std::string_view text);

// Whether `host` (as the URL parser gives it: IPv6 in brackets) is this machine's loopback: the
// name "localhost", which libcurl answers itself, 127.0.0.0/8 (the parser writes every IPv4 form
// as a dotted quad), ::1 and ::ffff:127.x.y.z. No other name counts, whatever it resolves to.
bool is_loopback_host(std::string_view host);

}  // namespace orvel::net
