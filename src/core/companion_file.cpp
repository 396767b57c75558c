/*
 * Picks the helper file the program will run or load, and refuses one that another user could have
 * altered. find_companion_file looks beside the program, then in the lib folder; path_ownership
 * gathers the facts, untrusted_because judges them, and refusal words the error. A missing file
 * gives an empty optional, but a refused one gives an Error and ends the search.
 */
#include "core/companion_file.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <vector>

namespace orvel {
namespace {

// Whether group `gid` is the user private group of `owner`: the group named as the owner, listing
// no other member.
bool is_owners_own_group(uid_t owner, gid_t gid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* user = nullptr;
    // An unknown uid returns 0 with a null `user`, so both are checked.
    if (::getpwuid_r(owner, &pw, buf.data(), buf.size(), &user) != 0 || user == nullptr) return false;
    if (user->pw_gid != gid) return false;
    const std::string name = user->pw_name;
    std::vector<char> gbuf(16384);
    group gr{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &found) != 0 || found == nullptr) return false;
    if (name != found->gr_name) return false;
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (name != *member) return false;
    }
    return true;
}

// The reason `path` may not be used, or nothing.
std::optional<std::string> refusal(const std::filesystem::path& path) {
    const auto facts = path_ownership(path);
    if (!facts) return path.string() + " is not used: it cannot be looked at";
    if (auto why = untrusted_because(*facts, ::geteuid())) return path.string() + " is not used: " + *why;
    return std::nullopt;
}

}  // namespace

// For user 1000, a folder of uid 1000 with mode 0775 passes if its group is the owner's own and is
// refused if the group is shared. World write is refused whatever the group.
std::optional<std::string> untrusted_because(const PathOwnership& facts, uid_t user) {
    if (facts.owner != 0 && facts.owner != user) {
        return "it belongs to another user (uid " + std::to_string(facts.owner) + ")";
    }
    const bool group_writes = (facts.mode & S_IWGRP) != 0 && !facts.owners_own_group;
    if (group_writes || (facts.mode & S_IWOTH) != 0) return "others than its owner may write it";
    return std::nullopt;
}

// Stricter than untrusted_because: group write fails here even when the group is root's own.
bool system_folder(const PathOwnership& facts) { return facts.owner == 0 && (facts.mode & (S_IWGRP | S_IWOTH)) == 0; }

std::optional<PathOwnership> path_ownership(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return PathOwnership{st.st_uid, st.st_mode, is_owners_own_group(st.st_uid, st.st_gid)};
}

Result<std::optional<std::filesystem::path>> find_companion_file(const std::filesystem::path& self,
                                                                 std::string_view name, int access_mode) {
    const std::filesystem::path dir = self.parent_path();
    const std::filesystem::path beside = dir / name;
    if (::access(beside.c_str(), access_mode) == 0) {
        // The folder is checked as well as the file, since whoever can write the folder can
        // replace the file.
        for (const auto& step : {dir, beside}) {
            if (auto why = refusal(step)) return Error(*why);
        }
        return std::optional(beside);
    }
    // The system package's layout only: a program in a folder that only root may change.
    const auto program_folder = path_ownership(dir);
    if (!program_folder || !system_folder(*program_folder)) return std::optional<std::filesystem::path>();
    const std::filesystem::path lib = dir.parent_path() / "lib";
    const std::filesystem::path fallback = lib / "orvelstream" / name;
    if (::access(fallback.c_str(), access_mode) != 0) return std::optional<std::filesystem::path>();
    // For /usr/bin/app these are /usr, /usr/lib, /usr/lib/orvelstream and the file itself; one
    // writable step would let somebody swap everything below it.
    for (const auto& step : {dir.parent_path(), lib, lib / "orvelstream", fallback}) {
        if (auto why = refusal(step)) return Error(*why);
    }
    return std::optional(fallback);
}

std::optional<std::filesystem::path> own_executable() {
    // With an error_code, read_symlink reports failure without throwing.
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self;
}

}  // namespace orvel
