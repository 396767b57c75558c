// A tiny persistent store of string values under string keys: one small file per key in the
// directory `kv` of the per-user application-data directory. Writes go through a temporary file
// that is synced and renamed over the old one, so a crash never leaves a half-written value.
// Values come back in the shape the page's kv commands answer with (a string, or null for none).
//
// Any thread may use a store: one process-wide lock orders every read and write. A holder that
// fails inside it poisons the lock, and every later call fails with "kv lock poisoned: poisoned
// lock: another task failed inside".
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "storage/app_data.h"

namespace orvel::storage {

// The file name of a key: ASCII letters, digits, "_", "-" and "." stay, every other character
// (whatever its length in UTF-8) becomes one "_", then ".txt" follows. Never contains a "/".
std::string kv_file_name(std::string_view key);

class KvStore {
public:
    using DirResolver = std::function<Result<std::filesystem::path>()>;

    // `resolve_app_data_dir` finds the application-data directory; the default is app_data_dir().
    explicit KvStore(DirResolver resolve_app_data_dir = app_data_dir);

    // The stored text, or null when the key has no file.
    Result<nlohmann::json> get(std::string_view key) const;
    // Null; the previous value stays in place unless the whole new one is on disk.
    Result<nlohmann::json> set(std::string_view key, std::string_view value) const;
    // Null, also when the key had no file.
    Result<nlohmann::json> remove(std::string_view key) const;

    // The file that holds `key`, creating the store directory if missing.
    Result<std::filesystem::path> resolve(std::string_view key) const;

private:
    DirResolver resolve_app_data_dir_;
};

// Runs `fn` while holding the process-wide store lock; lets tests reproduce a holder that fails
// inside it.
void with_kv_lock_for_test(const std::function<void()>& fn);

}  // namespace orvel::storage
