// The folders the updater keeps beside a bundle, and the swap that puts a new bundle in place.
//
//   <parent>/.<name>.update-XXXXXX     one update at work: the download and the unpacked bundle
//   <parent>/.<name>.previous-XXXXXX   the bundle that was replaced, kept until its successor runs
//
// Both live on the bundle's own file system, so every move is a rename, and both get names made
// when they are made (XXXXXX): nobody can take a name the swap will use before it does. Programs
// of the same bundle (a second window may be open) take turns through a lock on the parent folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"

namespace orvel::updater {

class UpdateLock {
public:
    // Waits for the lock when `wait`, else fails at once while another program holds it.
    static Result<std::unique_ptr<UpdateLock>> take(const std::filesystem::path& bundle_dir, bool wait);
    ~UpdateLock();
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;

private:
    explicit UpdateLock(int fd) : fd_(fd) {}
    int fd_;
};

// Whether `name` is one the updater gives the previous bundle of `bundle_dir`.
bool is_previous_bundle_name(const std::filesystem::path& bundle_dir, const std::string& name);

// A new, empty folder for one update beside the bundle.
Result<std::filesystem::path> make_staging_dir(const std::filesystem::path& bundle_dir);

// Puts `new_bundle` where `bundle_dir` is, in one atomic exchange where the file system allows it
// (two renames otherwise, rolled back if the second fails). The old bundle ends as the previous
// one, under a new name; older previous ones are removed first.
Status swap_in(const std::filesystem::path& new_bundle, const std::filesystem::path& bundle_dir);

// Removes the previous bundle and what interrupted updates left behind. Call with the lock held.
void remove_leftovers(const std::filesystem::path& bundle_dir);

}  // namespace orvel::updater
