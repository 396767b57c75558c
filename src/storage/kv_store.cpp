/*
 * Keeps each value in a file of the `kv` directory and reads, replaces or deletes it with plain
 * system calls. get, set and remove first resolve the path, which also creates the directory, and
 * only then take the process-wide lock. set relies on a strict order: write a temporary file, sync
 * it, rename it over the value, sync the directory. get accepts only valid UTF-8, since its result
 * becomes a JSON string.
 */
#include "storage/kv_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/poisonable_mutex.h"
#include "storage/app_data.h"

namespace orvel::storage {

namespace fs = std::filesystem;

namespace {

// One lock for every store in the process: two KvStore objects share the same files.
PoisonableMutex& store_lock() {
    // Built on first use, which the language makes safe even when several threads arrive at once.
    static PoisonableMutex lock;
    return lock;
}

Error poisoned() { return Error(std::string("kv lock poisoned: ") + kPoisonedLockText); }

std::string os_text(int err) { return Error::os(err).full_text(); }

Status sync_directory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::last_os();
    const int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return rc == 0 ? Status() : Status(Error::os(err));
}

// Opens the temporary file afresh: whatever is at its name (a file left by a crash, or a link
// planted to make the write land elsewhere) is removed, never followed.
int create_temporary(const fs::path& tmp) {
    // EEXIST from the open means the name came back after the unlink, so both steps are repeated.
    // After a third such clash errno is still EEXIST, and set puts it in its message.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return -1;
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Another process of the program may write the same key at this moment.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid; this also keeps s[i + k] below
        // within bounds.
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then
            // 0x20AC. The overlong pair C0 AF yields 0x2F, which the check after the loop rejects
            // because two bytes must encode at least 0x80.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// One write may take only part of the data, so the written prefix is dropped and the rest tried
// again. Empty data writes nothing and succeeds.
Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

std::string kv_file_name(std::string_view key) {
    std::string name;
    name.reserve(key.size() + 4);
    // Works byte by byte: in "a/é" the slash becomes "_", the first byte of é becomes another and
    // its second byte is skipped, giving "a__.txt".
    for (const char ch : key) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-' || c == '.';
        if (keep) {
            name.push_back(ch);
        } else if ((c & 0xC0) != 0x80) {
            // A continuation byte belongs to the character already replaced.
            name.push_back('_');
        }
    }
    name += ".txt";
    return name;
}

KvStore::KvStore(DirResolver resolve_app_data_dir) : resolve_app_data_dir_(std::move(resolve_app_data_dir)) {}

// Runs before the callers take the lock; a directory that already exists counts as success, so
// concurrent calls do not disturb each other.
Result<fs::path> KvStore::resolve(std::string_view key) const {
    auto base = resolve_app_data_dir_();
    if (!base) return Error("app_data_dir: " + base.error().full_text());
    fs::path dir = *base / "kv";
    if (auto made = make_private_dir(dir); !made) return Error("mkdir kv: " + made.error().full_text());
    return dir / kv_file_name(key);
}

Result<nlohmann::json> KvStore::get(std::string_view key) const {
    auto file = resolve(key);
    if (!file) return file.error();
    auto guard = store_lock().lock();
    if (!guard) return poisoned();

    // A value file is always a plain file written here; a link in its place is never followed.
    const int fd = ::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // No file means null, whereas a stored empty string has an empty file and comes back as
        // "".
        if (errno == ENOENT) return nlohmann::json(nullptr);
        return Error("read " + file->string() + ": " + os_text(errno));
    }
    narrow_to_mode(fd, 0600);
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Error("read " + file->string() + ": " + os_text(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // Checked only once the whole file is read, because a character may straddle two reads.
    if (!valid_utf8(text)) return Error("read " + file->string() + ": stream did not contain valid UTF-8");
    return nlohmann::json(std::move(text));
}

Result<nlohmann::json> KvStore::set(std::string_view key, std::string_view value) const {
    auto file = resolve(key);
    if (!file) return file.error();
    auto guard = store_lock().lock();
    if (!guard) return poisoned();

    fs::path tmp = *file;
    // Swaps the final ".txt", so "a.txt" is written as "a.tmp". It stays in the same directory, as
    // rename needs one file system, and cannot clash with a value file, whose name ends in ".txt".
    tmp.replace_extension("tmp");
    const int fd = create_temporary(tmp);
    if (fd < 0) return Error("create " + tmp.string() + ": " + os_text(errno));
    if (auto written = write_all(fd, value); !written) {
        ::close(fd);
        return Error("write " + tmp.string() + ": " + written.error().full_text());
    }
    // The contents must reach the disk before the rename, or a crash could leave the key's name on
    // an incomplete file.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return Error("fsync " + tmp.string() + ": " + os_text(err));
    }
    ::close(fd);
    if (::rename(tmp.c_str(), file->c_str()) != 0)
        return Error("rename " + tmp.string() + " -> " + file->string() + ": " + os_text(errno));
    // The rename itself is only durable once the directory is on the disk too.
    if (auto synced = sync_directory(file->parent_path()); !synced)
        return Error("fsync " + file->parent_path().string() + ": " + synced.error().full_text());
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> KvStore::remove(std::string_view key) const {
    auto file = resolve(key);
    if (!file) return file.error();
    auto guard = store_lock().lock();
    if (!guard) return poisoned();
    // A file that is already gone counts as removed.
    if (::unlink(file->c_str()) != 0 && errno != ENOENT)
        return Error("remove " + file->string() + ": " + os_text(errno));
    return nlohmann::json(nullptr);
}

// The guard is still held when an exception leaves `fn`, which is how a test plays the failing
// holder.
void with_kv_lock_for_test(const std::function<void()>& fn) {
    auto guard = store_lock().lock();
    fn();
}

}  // namespace orvel::storage
