// Where `orvelstream publish` finds the lighter streaming process, and the hand-over to it.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.h"

namespace orvel::cli {

// The name of the streaming process's executable.
inline constexpr const char* kPublishExecutable = "orvelstream-publish";

// Where the streaming executable lies for the program at `self` (its own executable's real path):
// beside it (the build folder, the portable bundle), else in ../lib/orvelstream (the system
// package: /usr/bin and /usr/lib/orvelstream). None when neither exists; an error when one is
// there that another user could have put there (core/companion_file.h).
Result<std::optional<std::filesystem::path>> find_publish_executable(const std::filesystem::path& self);

// Replaces this process by the streaming executable with `argc`/`argv` after "publish", handing it
// the secret variables the program took out of its environment (core/secret_environment.h).
// Returns only when that cannot be done, with the reason: "it is not beside this program nor in
// its lib/orvelstream folder", the refusal of the file found, or the system's reason.
Error hand_over_publish(int argc, char** argv);

}  // namespace orvel::cli
