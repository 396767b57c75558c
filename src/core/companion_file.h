// Where the program's companion files lie: the window-less streaming process and the streaming
// engine the window loads when a stream starts. They are installed with the program, beside it
// (the build folder, the portable bundle) or in ../lib/orvelstream (the system package: /usr/bin
// and /usr/lib/orvelstream).
//
// A companion is run or loaded (and a library's start-up code runs as it loads), so only one that
// nobody else could have put there is used: every file and folder on its way must belong to root
// or to this user, and be writable by nobody else (a folder of the owner's own group, as Debian
// gives each user, counts as the owner's). The ../lib/orvelstream fallback serves the system
// layout only: the program in a folder of root's that nobody else may write. Otherwise a bundle
// unpacked in a shared folder would run whatever another user left in that folder's lib/.
//
// Errors: "<path> is not used: it belongs to another user (uid 1001)", "<path> is not used: others
// than its owner may write it".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvel {

// The companion `name` of the program whose executable's real path is `self`: the one there that
// this user may use as `access_mode` says (X_OK for a program, R_OK for a library), none when
// there is none, or an error when one is there but refused.
Result<std::optional<std::filesystem::path>> find_companion_file(const std::filesystem::path& self,
                                                                 std::string_view name, int access_mode);

// This process's own executable (its real path), if the system says.
std::optional<std::filesystem::path> own_executable();

// What the rules look at of a file or folder.
struct PathOwnership {
    uid_t owner = 0;
    mode_t mode = 0;
    // Its group is its owner's own (named as the owner, with no other member): group write is the
    // owner's alone.
    bool owners_own_group = false;
};

// Why `user` may not trust a file or folder of `facts` (owned by someone else than root or
// `user`, or writable by others than its owner), or nothing. Pure.
std::optional<std::string> untrusted_because(const PathOwnership& facts, uid_t user);

// Whether a folder of `facts` is the system's: root's, writable by nobody else. Pure.
bool system_folder(const PathOwnership& facts);

// The facts of `path` (links followed), or nothing when it cannot be looked at.
std::optional<PathOwnership> path_ownership(const std::filesystem::path& path);

}  // namespace orvel
