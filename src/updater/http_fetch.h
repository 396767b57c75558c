// The updater's HTTP: the manifest into memory, the bundle into a file, each with a size limit and
// time limits.
//
// Updates travel over https. Plain http is allowed only to this machine (the local service
// stand-in, tests): a host that is a loopback address — 127.0.0.0/8 in any form the URL parser
// reads as such, ::1 — or the name "localhost", which libcurl answers itself with a loopback
// address. No other name counts, whatever it resolves to: a name's answer can be forged. Redirects
// are followed to https only, so a fetch that starts on https never lands on http, and one that
// starts on this machine never leaves it over http.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvel::updater {

struct FetchLimits {
    uint64_t max_bytes = 0;
    std::chrono::seconds connect_timeout{15};
    std::chrono::seconds total_timeout{60};
    // A transfer slower than this many bytes a second for `stall_timeout` is given up.
    long min_bytes_per_second = 1;
    std::chrono::seconds stall_timeout{30};
};

// Whom an https answer must prove itself to: the system's certificate authorities, or, when
// `ca_file` is set, the authorities in that file alone (a private update host's, a test's own).
struct TlsTrust {
    std::filesystem::path ca_file;
};

struct TextResponse {
    long status = 0;
    std::string body;
};

// Whether the updater may fetch from `url`: https anywhere, http only to this machine. Errors:
//   "not a URL: <parser reason>", "scheme ftp is not https",
//   "plain http only reaches this machine (localhost, 127.0.0.0/8, ::1), not updates.example: use https"
Status check_fetch_address(const std::string& url);

// GET into memory. Any HTTP status is returned to the caller; network failures, a body over the
// limit, time-outs, a refused address and a redirect to anything but https are errors.
Result<TextResponse> fetch_text(const std::string& url, const FetchLimits& limits, const TlsTrust& trust = {});

// GET into `file` (created, or truncated). Anything but a complete 200 answer within the limits is
// an error; the caller removes what was written.
Status download_file(const std::string& url, const std::filesystem::path& file, const FetchLimits& limits,
                     const TlsTrust& trust = {});

}  // namespace orvel::updater
