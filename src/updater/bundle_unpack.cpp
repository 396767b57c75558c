/*
 * Streams a gzip-compressed tar and recreates its folders, regular files and symbolic links below
 * one open folder descriptor. Each entry's path is split and vetted, its parent folders are opened
 * one component at a time, and the last component is created relative to the folder reached. The
 * entry and byte counts run across the whole archive, not per file. Entries are checked as they
 * arrive, so earlier ones are already on disk when a later one is refused.
 */
#include "updater/bundle_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

namespace orvel::updater {
namespace {

// Sole owner of a descriptor, with -1 for none. Declaring the moves removes the copies, so no two
// objects close the same number.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        // Without this test a self-move would close the descriptor it is meant to keep.
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct ArchiveDeleter {
    // archive_read_free also closes an archive that is still open, so early returns in
    // unpack_bundle need no cleanup of their own.
    void operator()(archive* a) const { archive_read_free(a); }
};

// The entry's path as components; empty when it is not a plain relative path inside the bundle.
std::vector<std::string> components_of(std::string_view path) {
    std::vector<std::string> parts;
    if (path.empty() || path.front() == '/') return {};
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        // Refused even where the text would stay inside, as in "a/../b": cancelling the pair by
        // text would be wrong if `a` were a link.
        if (part == "..") return {};
        // "./app//bin" becomes app, bin. A path made only of such parts, like "./", gives an empty
        // list, which unpack_bundle refuses.
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// A link may point to a neighbour or below it, never up or to an absolute place: whatever it
// leads through, it cannot end outside the bundle.
bool link_target_stays_inside(std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    while (!target.empty()) {
        const size_t slash = target.find('/');
        // With no slash left, substr takes the remainder, so a closing ".." as in "lib/.." is
        // caught too.
        if (target.substr(0, slash) == "..") return false;
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    return true;
}

Error refused(const std::string& path, const std::string& why) {
    return Error("the bundle is refused: " + path + ": " + why);
}

// Opens (creating when missing) the folder chain `parts[0..count)` below `root`, never following a
// link.
Result<Fd> open_folder_chain(int root, const std::vector<std::string>& parts, size_t count, const std::string& path) {
    // A duplicate, because the result owns and closes its descriptor while the caller's `root`
    // must stay open for the next entry. With a count of 0 it is the root folder itself.
    Fd current(::dup(root));
    if (!current.ok()) return Error::last_os();
    for (size_t i = 0; i < count; ++i) {
        int fd = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // EEXIST is no failure: the name appeared since the first open, and the second open
            // below decides whether it is a real folder.
            if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
                return Error::last_os().context("cannot create folder " + parts[i]);
            }
            fd = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR) return refused(path, "it runs through a link or a file");
            return Error::last_os().context("cannot open folder " + parts[i]);
        }
        // The move closes the parent once its child is open, so a deep path does not pile up
        // descriptors.
        current = Fd(fd);
    }
    return current;
}

Status write_file(archive* a, int folder, const std::string& name, mode_t mode, uint64_t& total,
                  const UnpackLimits& limits, const std::string& path) {
    // O_EXCL fails on an existing name, even a dangling link, so a repeated entry can neither
    // overwrite a file nor write through a link.
    Fd out(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.ok()) {
        if (errno == EEXIST) return refused(path, "it appears twice");
        return Error::last_os().context("cannot create " + path);
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // End of the last block written, which is also the file position. Blocks may leave gaps
    // (sparse files) but may not go back.
    la_int64_t written_to = 0;
    while (true) {
        const int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return Error(std::string("the bundle is damaged: ") + archive_error_string(a));
        if (offset < written_to) return Error("the bundle is damaged: overlapping data");
        // Gaps count as well as data: a first block of 100 bytes at offset 4096 adds 4196. A
        // sparse file therefore cannot pass the limit by storing little. The test precedes the
        // write, and the subtraction cannot go negative after the overlap check above.
        total += size + static_cast<uint64_t>(offset - written_to);
        if (total > limits.max_total_bytes) return refused(path, "the bundle unpacks larger than allowed");
        if (offset > written_to && ::lseek(out.get(), offset, SEEK_SET) < 0) {
            return Error::last_os().context("cannot write " + path);
        }
        const auto* p = static_cast<const char*>(block);
        size_t left = size;
        while (left > 0) {
            // write may take fewer bytes than asked, so the loop goes on from where it stopped.
            const ssize_t n = ::write(out.get(), p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Error::last_os().context("cannot write " + path);
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        written_to = offset + static_cast<la_int64_t>(size);
    }
    // Sparse tails: the file ends where the archive says it does.
    if (::ftruncate(out.get(), written_to) != 0 || ::fsync(out.get()) != 0) {
        return Error::last_os().context("cannot write " + path);
    }
    return {};
}

}  // namespace

Result<std::string> unpack_bundle(const std::filesystem::path& archive_path, const std::filesystem::path& destination,
                                  const UnpackLimits& limits) {
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    if (!a) return Error("cannot read the bundle: out of memory");
    // Only gzip and tar are switched on, which keeps libarchive's other formats and decompressors
    // away from the input.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
        return Error(std::string("cannot read the bundle: ") + archive_error_string(a.get()));
    }
    // Everything below is created relative to this descriptor, so renaming the folder meanwhile
    // does not send files elsewhere.
    Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.ok()) return Error::last_os().context("cannot open the unpack folder");

    std::string top;
    uint64_t entries = 0;
    uint64_t total = 0;
    archive_entry* entry = nullptr;
    while (true) {
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // A warning still leaves a usable header, so it passes here; for file contents write_file
        // accepts ARCHIVE_OK alone.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            return Error(std::string("the bundle is damaged: ") + archive_error_string(a.get()));
        }
        // Folders and links count too. With the default limit, entry 20000 passes and entry 20001
        // ends the run.
        if (++entries > limits.max_entries) return Error("the bundle is refused: it holds too many files");
        const char* raw_path = archive_entry_pathname(entry);
        const std::string path = raw_path ? raw_path : "";
        const auto parts = components_of(path);
        if (parts.empty())
            return refused(path.empty() ? "(unnamed entry)" : path, "its path leaves the bundle's folder");
        // The first entry names the top folder, and each later entry must start with the same
        // component.
        if (top.empty()) top = parts[0];
        if (parts[0] != top) return refused(path, "the bundle must hold one folder");

        const mode_t type = archive_entry_filetype(entry);
        // Tested before the type, since a hard link entry may carry data and then be reported as a
        // regular file.
        if (archive_entry_hardlink(entry) != nullptr) return refused(path, "hard links are not allowed");
        if (type == AE_IFDIR) {
            // The chain includes the last part, so this creates the folder itself. A repeated
            // folder entry just opens it again, and the archive's folder permissions are not
            // applied.
            auto folder = open_folder_chain(root.get(), parts, parts.size(), path);
            if (!folder) return folder.error();
            continue;
        }
        // A file or link directly at the top would take the place of the bundle's folder.
        if (parts.size() < 2) return refused(path, "the bundle must hold one folder");
        // Parents need no entries of their own: missing ones are made here.
        auto folder = open_folder_chain(root.get(), parts, parts.size() - 1, path);
        if (!folder) return folder.error();
        const std::string& name = parts.back();
        if (type == AE_IFREG) {
            // Execute bits survive; set-id and sticky bits never do.
            const mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
            if (auto written = write_file(a.get(), folder->get(), name, mode, total, limits, path); !written) {
                return written.error();
            }
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || !link_target_stays_inside(target)) {
                return refused(path, "its link points outside its folder");
            }
            // The target is judged by its text alone and need not exist yet. A later entry whose
            // path runs through this link is stopped by open_folder_chain.
            if (::symlinkat(target, folder->get(), name.c_str()) != 0) {
                if (errno == EEXIST) return refused(path, "it appears twice");
                return Error::last_os().context("cannot create link " + path);
            }
        } else {
            return refused(path, "only folders, files and links are allowed");
        }
    }
    if (top.empty()) return Error("the bundle is empty");
    ::fsync(root.get());
    return top;
}

}  // namespace orvel::updater
