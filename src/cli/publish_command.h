// `orvelstream publish`: streams the screen and the system sound to a WHIP endpoint without the
// window, through the same `start_stream` / `stop_stream` commands the page calls.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvel::cli {

struct PublishOptions {
    std::string whip_url;
    std::string quality = "p1080";     // one of the four preset names
    std::optional<double> duration_s;  // none: until Ctrl-C
    std::string bearer_token;          // empty: none
};

// Parses the words after "publish". The WHIP address comes from --whip-url, from the file named by
// --whip-url-file, or else from `whip_url_from_env` (ORVELSTREAM_WHIP_URL). The bearer token comes
// from the file named by --bearer-token-file, or else from `token_from_env`
// (ORVELSTREAM_WHIP_TOKEN), never from an argument: it must be one run of visible ASCII characters.
// Errors name the offending option, never the token.
Result<PublishOptions> parse_publish_args(std::span<const std::string_view> words,
                                          std::optional<std::string_view> whip_url_from_env = std::nullopt,
                                          std::optional<std::string_view> token_from_env = std::nullopt);

// Runs the command and returns the process exit code: 0 after a clean stop (Ctrl-C, SIGTERM or
// the duration), 1 when the start fails (its full text is printed) or the stream ends with an
// error, 2 for a bad command line (a second Ctrl-C during the start or the stop ends the process
// at once with 130). Events are printed on standard error as one JSON object a line:
// {"event": name, "payload": ...}.
int run_publish(std::span<const std::string_view> words);

}  // namespace orvel::cli
