/*
 * Judges from the file system whether the program at a given path may replace its own bundle.
 * locate_install resolves the path, then looks in turn for the marker file, for a folder name that
 * an update has set aside, and for write access and sole ownership of both the bundle folder and
 * its parent. The first test that fails sets the reason and returns. Nothing is remembered between
 * calls, so an answer holds only for the moment it was made.
 */
#include "updater/install_location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/companion_file.h"

namespace orvel::updater {

std::filesystem::path running_program() {
    std::error_code ec;
    // The error-code form makes a failed read an empty path instead of an exception;
    // locate_install then reports that path as unreadable.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

std::optional<std::string> shared_because(const PathOwnership& facts, uid_t user) {
    if (facts.owner != user) return "belongs to another user (uid " + std::to_string(facts.owner) + ")";
    // Group write access counts only when the group is not the owner's own: mode 0775 passes with
    // owners_own_group set and fails without it, while 0777 fails either way.
    const bool group_writes = (facts.mode & S_IWGRP) != 0 && !facts.owners_own_group;
    if (group_writes || (facts.mode & S_IWOTH) != 0) return std::string("may be written by other users");
    return std::nullopt;
}

InstallLocation locate_install(const std::filesystem::path& program) {
    namespace fs = std::filesystem;
    InstallLocation where;
    std::error_code ec;
    where.program = fs::canonical(program, ec);
    if (ec) {
        where.program = program;
        where.why = "the program's own path cannot be read";
        return where;
    }
    where.bundle_dir = where.program.parent_path();
    if (!fs::is_regular_file(where.bundle_dir / kBundleMarker, ec)) {
        where.kind = InstallLocation::Kind::NotABundle;
        where.why = where.program.string() + " is not part of a portable bundle; whoever installed it (the " +
                    "system's package manager, for one) keeps it up to date";
        return where;
    }
    // A second window of the old version runs on from the replaced bundle until it is closed.
    const std::string folder_name = where.bundle_dir.filename().string();
    // The leading dot is required, so a bundle the user keeps in "orvelstream.previous" still
    // updates.
    if (folder_name.front() == '.' &&
        (folder_name.ends_with(".previous") || folder_name.find(".previous-") != std::string::npos ||
         folder_name.find(".update-") != std::string::npos)) {
        where.kind = InstallLocation::Kind::NotABundle;
        where.why = where.program.string() + " has been replaced by an update; the next start runs the new version";
        return where;
    }
    const fs::path parent = where.bundle_dir.parent_path();
    for (const fs::path& folder : {where.bundle_dir, parent}) {
        // Adding or renaming entries in a folder needs search permission as well as write
        // permission.
        if (::access(folder.c_str(), W_OK | X_OK) != 0) {
            where.kind = InstallLocation::Kind::NotWritable;
            where.why = folder.string() + " is not writable by this user; whoever installed the program there " +
                        "keeps it up to date";
            return where;
        }
        const auto facts = path_ownership(folder);
        if (!facts) {
            where.kind = InstallLocation::Kind::Shared;
            where.why = folder.string() + " cannot be looked at";
            return where;
        }
        if (auto why = shared_because(*facts, ::geteuid())) {
            where.kind = InstallLocation::Kind::Shared;
            where.why = folder.string() + " " + *why +
                        ": another user could get in the way of an update there; a bundle in a folder of the user's "
                        "own updates itself";
            return where;
        }
    }
    where.kind = InstallLocation::Kind::PortableBundle;
    return where;
}

}  // namespace orvel::updater
