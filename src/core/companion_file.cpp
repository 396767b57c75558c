#include "core/companion_file.h"

#include <unistd.h>

#include <system_error>

namespace orvel {

std::optional<std::filesystem::path> find_companion_file(const std::filesystem::path& self, std::string_view name,
                                                         int access_mode) {
    const std::filesystem::path dir = self.parent_path();
    for (const auto& candidate : {dir / name, dir.parent_path() / "lib" / "orvelstream" / name}) {
        if (::access(candidate.c_str(), access_mode) == 0) return candidate;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> own_executable() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self;
}

}  // namespace orvel
