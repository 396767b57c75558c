// The updater's HTTP: the manifest into memory, the bundle into a file, each with a size limit and
// time limits, over http and https only (redirects included).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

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

struct TextResponse {
    long status = 0;
    std::string body;
};

// GET into memory. Any HTTP status is returned to the caller; network failures, a body over the
// limit and time-outs are errors.
Result<TextResponse> fetch_text(const std::string& url, const FetchLimits& limits);

// GET into `file` (created, or truncated). Anything but a complete 200 answer within the limits is
// an error; the caller removes what was written.
Status download_file(const std::string& url, const std::filesystem::path& file, const FetchLimits& limits);

// "scheme://host:port/…": what the log shows of an address.
std::string address_for_log(const std::string& url);

}  // namespace orvel::updater
