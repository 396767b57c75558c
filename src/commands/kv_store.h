// A tiny persistent store of string values under string keys: one small file per key in the
// directory `kv` of the per-user application-data directory. Writes go through a temporary file
// that is synced and renamed over the old one, so a crash never leaves a half-written value.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "core/error.h"

namespace orvel::commands {

// $XDG_DATA_HOME/<app id> when XDG_DATA_HOME holds an absolute path, else ~/.local/share/<app id>.
Result<std::filesystem::path> app_data_dir();

// Creates `dir` (and missing parents) readable by its owner only, and narrows an existing `dir`
// to mode 0700. Fails with the system's error, e.g. "File exists (os error 17)" when a file holds
// the name.
Status make_private_dir(const std::filesystem::path& dir);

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

// Adds `kv_get`, `kv_set` and `kv_remove` (main thread). `store` must outlive the dispatcher's use.
void register_kv_commands(Dispatcher& dispatcher, const KvStore& store);

// Runs `fn` while holding the process-wide store lock; lets tests reproduce a holder that fails
// inside it.
void with_kv_lock_for_test(const std::function<void()>& fn);

}  // namespace orvel::commands
