// Where the running program is installed, and whether it may update itself there.
//
// Only a portable bundle updates itself: a folder holding the program beside the marker file
// kBundleMarker, in a place the user may write (the folder and the one holding it, where the new
// bundle is unpacked and swapped in). Anything else, a system package under /usr above all, is
// kept up to date by whoever installed it.
#pragma once

#include <filesystem>
#include <string>

namespace orvel::updater {

inline constexpr const char* kBundleMarker = "orvelstream.portable";

struct InstallLocation {
    enum class Kind {
        PortableBundle,  // updatable in place
        NotABundle,      // a system package, or a program run from its build folder
        NotWritable,     // a bundle this user may not change
    };
    Kind kind = Kind::NotABundle;
    std::filesystem::path program;     // the running program, links resolved
    std::filesystem::path bundle_dir;  // the folder holding it
    std::string why;                   // for NotABundle and NotWritable: the reason, for the log

    bool updatable() const { return kind == Kind::PortableBundle; }
};

// `program` is the running program's path (links are resolved here).
InstallLocation locate_install(const std::filesystem::path& program);

// The running program's own path, read from /proc/self/exe.
std::filesystem::path running_program();

}  // namespace orvel::updater
