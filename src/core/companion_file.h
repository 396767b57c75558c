// Where the program's companion files lie: the window-less streaming process and the streaming
// engine the window loads when a stream starts. They are installed with the program, beside it
// (the build folder, the portable bundle) or in ../lib/orvelstream (the system package: /usr/bin
// and /usr/lib/orvelstream).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace orvel {

// The companion `name` of the program whose executable's real path is `self`, if one is there
// that this user may use as `access_mode` says (X_OK for a program, R_OK for a library).
std::optional<std::filesystem::path> find_companion_file(const std::filesystem::path& self, std::string_view name,
                                                         int access_mode);

// This process's own executable (its real path), if the system says.
std::optional<std::filesystem::path> own_executable();

}  // namespace orvel
