// The per-user application-data directory and the private folders the program keeps there. Plain
// functions of the file system: any thread may call them.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "core/error.h"

namespace orvel::storage {

// $XDG_DATA_HOME/<app id> when XDG_DATA_HOME holds an absolute path, else ~/.local/share/<app id>.
// Fails with "no home directory found for this user" when neither HOME nor the password database
// names an absolute home.
Result<std::filesystem::path> app_data_dir();

// Creates `dir` (and missing parents) readable by its owner only, and narrows an existing `dir`
// to mode 0700. Fails with the system's error, e.g. "File exists (os error 17)" when a file holds
// the name.
Status make_private_dir(const std::filesystem::path& dir);

// Narrows an open file or directory of ours to `mode` when it is wider, as an older build or a
// copied-over folder may have left it. Leaves what another user owns alone; failures are ignored.
void narrow_to_mode(int fd, mode_t mode);

}  // namespace orvel::storage
