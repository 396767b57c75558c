#include "updater/bundle_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace orvel::updater {
namespace {

namespace fs = std::filesystem;

// Appended piece by piece: g++ 12 at -O3 takes `"." + std::string&&` for an overlapping copy
// (a false -Wrestrict warning).
std::string hidden_prefix(const fs::path& bundle_dir) {
    std::string prefix = ".";
    prefix += bundle_dir.filename().string();
    prefix += '.';
    return prefix;
}

void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

Result<std::unique_ptr<UpdateLock>> UpdateLock::take(const fs::path& bundle_dir, bool wait) {
    const fs::path parent = bundle_dir.parent_path();
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::last_os().context("cannot open " + parent.string());
    int r = 0;
    do {
        r = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        const Error e = errno == EWOULDBLOCK ? Error("another program is updating this bundle") : Error::last_os();
        ::close(fd);
        return e;
    }
    return std::unique_ptr<UpdateLock>(new UpdateLock(fd));
}

UpdateLock::~UpdateLock() { ::close(fd_); }  // closing releases the lock

bool is_previous_bundle_name(const fs::path& bundle_dir, const std::string& name) {
    // "previous" alone is what versions before the random names left.
    return name.rfind(hidden_prefix(bundle_dir) + "previous", 0) == 0;
}

Result<fs::path> make_staging_dir(const fs::path& bundle_dir) {
    std::string pattern = (bundle_dir.parent_path() / (hidden_prefix(bundle_dir) + "update-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return Error::last_os().context("cannot create a folder for the update");
    return fs::path(pattern);
}

Status swap_in(const fs::path& new_bundle, const fs::path& bundle_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(bundle_dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_previous_bundle_name(bundle_dir, it->path().filename().string())) continue;
        std::error_code removed;
        fs::remove_all(it->path(), removed);
        if (removed) {
            return Error(removed.message() + " (" + it->path().string() + ")")
                .context("cannot remove the previous bundle");
        }
    }
    // An empty folder of a fresh name, which the old bundle then takes over (a rename may replace an
    // empty folder).
    std::string pattern = (bundle_dir.parent_path() / (hidden_prefix(bundle_dir) + "previous-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return Error::last_os().context("cannot create a folder for the previous bundle");
    }
    const fs::path previous(pattern);

    // One exchange: at no instant is there no program at the bundle's path.
    if (::renameat2(AT_FDCWD, new_bundle.c_str(), AT_FDCWD, bundle_dir.c_str(), RENAME_EXCHANGE) == 0) {
        // Should this rename fail, the old bundle stays in the update folder and goes with it.
        (void)::rename(new_bundle.c_str(), previous.c_str());
        sync_folder(bundle_dir.parent_path());
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        const Error e = Error::last_os();
        ::rmdir(previous.c_str());
        return e.context("cannot swap in the new bundle");
    }
    // File systems without the exchange: two renames, the second undone on failure.
    if (::rename(bundle_dir.c_str(), previous.c_str()) != 0) {
        const Error e = Error::last_os();
        ::rmdir(previous.c_str());
        return e.context("cannot move the current bundle aside");
    }
    if (::rename(new_bundle.c_str(), bundle_dir.c_str()) != 0) {
        const Error e = Error::last_os();
        ::rename(previous.c_str(), bundle_dir.c_str());
        return e.context("cannot move the new bundle in place");
    }
    sync_folder(bundle_dir.parent_path());
    return {};
}

void remove_leftovers(const fs::path& bundle_dir) {
    const std::string prefix = hidden_prefix(bundle_dir);
    std::error_code ec;
    for (fs::directory_iterator it(bundle_dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_previous_bundle_name(bundle_dir, name) || name.rfind(prefix + "update-", 0) == 0) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

}  // namespace orvel::updater
