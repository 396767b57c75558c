// Where the running program is installed, and whether it may update itself there.
//
// Only a portable bundle updates itself: a folder holding the program beside the marker file
// kBundleMarker, in a place the user may write (the folder and the one holding it, where the new
// bundle is unpacked and swapped in) and that is the user's alone: both folders must belong to the
// user and be writable by nobody else (a folder of the user's own group, as Debian gives each user,
// counts as the user's). In a folder shared with other users (a sticky /tmp, say) another user
// could take the names the swap uses, or put things in the way of it. Anything else, a system
// package under /usr above all, is kept up to date by whoever installed it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/companion_file.h"

namespace orvel::updater {

inline constexpr const char* kBundleMarker = "orvelstream.portable";

struct InstallLocation {
    enum class Kind {
        PortableBundle,  // updatable in place
        NotABundle,      // a system package, or a program run from its build folder
        NotWritable,     // a bundle this user may not change
        Shared,          // a bundle in a folder other users may change too, or of another user
    };
    Kind kind = Kind::NotABundle;
    std::filesystem::path program;     // the running program, links resolved
    std::filesystem::path bundle_dir;  // the folder holding it
    std::string why;                   // for every kind but PortableBundle: the reason, for the log

    bool updatable() const { return kind == Kind::PortableBundle; }
};

// Why a folder of `facts` is not `user`'s alone ("belongs to another user (uid 1001)", "may be
// written by other users"), or nothing. Pure.
std::optional<std::string> shared_because(const PathOwnership& facts, uid_t user);

// `program` is the running program's path (links are resolved here).
InstallLocation locate_install(const std::filesystem::path& program);

// The running program's own path, read from /proc/self/exe.
std::filesystem::path running_program();

}  // namespace orvel::updater
