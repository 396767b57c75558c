#include "storage/app_data.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/build_config.h"

namespace orvel::storage {

namespace fs = std::filesystem;

namespace {

// Creates `dir` and its missing parents, each new one readable by the owner only. An existing
// `dir` counts, whatever it is: the caller looks at it next.
Status make_dir_chain(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
    if (errno != ENOENT) return Error::last_os();
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return Error::os(ENOENT);
    if (auto made = make_dir_chain(parent); !made) return made;
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
    return Error::last_os();
}

}  // namespace

void narrow_to_mode(int fd, mode_t mode) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode) (void)::fchmod(fd, mode);
}

Status make_private_dir(const fs::path& dir) {
    if (auto made = make_dir_chain(dir); !made) return made;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // Something that is not a directory holds the name: that is what creating it ran into.
        return Error::os(errno == ENOTDIR ? EEXIST : errno);
    }
    narrow_to_mode(fd, 0700);
    ::close(fd);
    return {};
}

Result<fs::path> app_data_dir() {
    const std::string id(config::app_id);
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg) / id;
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
        home = h;
    } else {
        struct passwd pw {};
        struct passwd* found = nullptr;
        std::vector<char> buf(16384);
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
            found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    if (home.empty()) return Error("no home directory found for this user");
    return fs::path(home) / ".local" / "share" / id;
}

}  // namespace orvel::storage
