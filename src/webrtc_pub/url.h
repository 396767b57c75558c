// URL parsing, reference resolution and redaction, on libcurl's URL parser.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orvel::webrtc_pub {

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

}  // namespace orvel::webrtc_pub
