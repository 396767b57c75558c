#include "cli/publish_handover.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "core/log.h"

namespace orvel::cli {

std::optional<std::filesystem::path> find_publish_executable(const std::filesystem::path& self) {
    const std::filesystem::path dir = self.parent_path();
    for (const auto& candidate :
         {dir / kPublishExecutable, dir.parent_path() / "lib" / "orvelstream" / kPublishExecutable}) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

void hand_over_publish(int argc, char** argv) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    const auto target = find_publish_executable(self);
    if (!target) {
        log::debug(log::target::lib, "[OrvelStream] {} not found beside {}: streaming in this process",
                   kPublishExecutable, self.string());
        return;
    }
    // Its own name first, then the words after "publish".
    std::string name = target->string();
    std::vector<char*> args{name.data()};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(name.c_str(), args.data());
    log::warn(log::target::lib, "[OrvelStream] cannot run {}: {}: streaming in this process", name,
              std::strerror(errno));
}

}  // namespace orvel::cli
