// Unpacks a portable bundle (a .tar.gz holding one folder) into an empty folder, refusing any
// bundle that would put something outside it: absolute paths, ".." components, links that point
// out or up, hard links, device files, or a path that runs through a link. Nothing is written
// through a link: every folder on the way is opened without following links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace orvel::updater {

struct UnpackLimits {
    uint64_t max_total_bytes = 2ull * 1024 * 1024 * 1024;
    uint64_t max_entries = 20000;
};

// Unpacks `archive` into `destination` (an existing, empty folder) and returns the name of the one
// top-level folder the bundle holds. On failure what was unpacked so far stays in `destination`
// for the caller to remove.
Result<std::string> unpack_bundle(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                  const UnpackLimits& limits = {});

}  // namespace orvel::updater
