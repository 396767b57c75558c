// Whether an unpacked bundle is the release it was announced as, and runs here: checked after
// unpacking and before the swap, so a bundle that fails leaves the installed one as it was.
//
//   - the program, under the running one's name: a regular file the owner may run, and an ELF
//     executable for this machine (class, byte order and processor of this build);
//   - the marker kBundleMarker beside it, which `make package` writes as one sentence naming the
//     bundle's version and platform:
//       "Orvel Stream 0.2.5, portable bundle for linux-x86_64. This folder updates itself in place."
//     It must name the announced version and this machine's platform.
//
// Error texts name what is wrong: "the bundle holds no program orvelstream", "the bundle's program
// is built for aarch64, not for this machine (x86_64)", "the bundle's marker says version 0.2.3,
// not 0.2.5", ….
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvel::updater {

struct BundleMarker {
    std::string version;
    std::string platform;
};

// The marker's text as `make package` writes it (its first line; the line break follows).
std::string bundle_marker_text(std::string_view version, std::string_view platform);

// Reads the version and platform out of a marker's text. Error: "the bundle's marker is not one
// `make package` writes".
Result<BundleMarker> parse_bundle_marker(std::string_view text);

// The ELF header of `program` against this build's: "not an ELF program", "a 32-bit program", "built
// for <processor>", "not an executable (ELF type N)". Links are not followed.
Status check_program_runs_here(const std::filesystem::path& program);

// Everything above, for the bundle unpacked at `bundle` that must hold `program_name` and be
// `version` for this machine's platform.
Status check_unpacked_bundle(const std::filesystem::path& bundle, const std::string& program_name,
                             std::string_view version);

}  // namespace orvel::updater
