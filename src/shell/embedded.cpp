/*
 * Looks up embedded files by exact name and derives a content type from a name's extension;
 * neither copies the file's bytes.
 */
#include "shell/embedded.h"

#include <array>
#include <string>
#include <utility>

namespace orvel::shell {

std::optional<std::span<const uint8_t>> find_embedded(const EmbeddedFileTable& table, std::string_view name) {
    for (size_t i = 0; i < table.count; ++i) {
        const auto& e = table.entries[i];
        // The end pointer is one past the last byte. A file without bytes still gives a value, an
        // empty span, unlike a name that isn't found.
        if (e.begin && name == e.name) return std::span<const uint8_t>(e.begin, static_cast<size_t>(e.end - e.begin));
    }
    return std::nullopt;
}

std::string_view mime_type_for(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".wasm", "application/wasm"},
    }};
    const size_t dot = name.rfind('.');
    const size_t slash = name.rfind('/');
    // A dot in a folder's name starts no extension: "assets.v2/readme" has its last dot at 6 and
    // its slash at 9, so it gets the fallback type. "app.js.map" counts as ".map".
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string ext(name.substr(dot));
        for (auto& c : ext)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        for (const auto& [e, type] : types)
            if (e == ext) return type;
    }
    // The page's files are served with nosniff, so a script under this type wouldn't run: a new
    // kind of script needs its extension in the table.
    return "application/octet-stream";
}

}  // namespace orvel::shell
