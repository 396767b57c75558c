// Where `orvelstream publish` finds the lighter streaming process, and the hand-over to it.
#pragma once

#include <filesystem>
#include <optional>

namespace orvel::cli {

// The name of the streaming process's executable.
inline constexpr const char* kPublishExecutable = "orvelstream-publish";

// Where the streaming executable lies for the program at `self` (its own executable's real path):
// beside it (the build folder, the portable bundle), else in ../lib/orvelstream (the system
// package: /usr/bin and /usr/lib/orvelstream). None when neither exists.
std::optional<std::filesystem::path> find_publish_executable(const std::filesystem::path& self);

// Replaces this process by the streaming executable with `argc`/`argv` after "publish"; returns
// only when that cannot be done (then the caller says so).
void hand_over_publish(int argc, char** argv);

}  // namespace orvel::cli
