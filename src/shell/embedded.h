// Files carried inside the executable: the page the window serves and the shell's own assets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvel::shell {

struct EmbeddedFileEntry {
    const char* name;  // path relative to its folder, "/"-separated, e.g. "index.html", "assets/app.js"
    const unsigned char* begin;
    const unsigned char* end;
};

struct EmbeddedFileTable {
    const EmbeddedFileEntry* entries;
    size_t count;
};

// The page: every file of the UI folder.
extern const EmbeddedFileTable ui_files;
// The shell's assets: "tray.png", "bridge.js".
extern const EmbeddedFileTable shell_assets;

std::optional<std::span<const uint8_t>> find_embedded(const EmbeddedFileTable& table, std::string_view name);

// The Content-Type to serve a file under, from its extension.
std::string_view mime_type_for(std::string_view name);

}  // namespace orvel::shell
