// Semantic versions as published update manifests write them ("1.4.0", "2.0.0-rc.1", "v1.2.3"),
// ordered by semantic-versioning precedence: pre-releases before their release, build metadata
// ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvel::updater {

struct Version {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers after '-'
    std::string build;                     // after '+'; plays no part in ordering

    std::string text() const;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]", with an optional leading "v". Numbers have no leading
// zeros; identifiers are non-empty runs of [0-9A-Za-z-].
Result<Version> parse_version(std::string_view text);

// <0 when a precedes b, 0 when they rank the same, >0 when a is newer.
int compare_versions(const Version& a, const Version& b);

}  // namespace orvel::updater
