#include "cli/publish_handover.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/companion_file.h"
#include "core/log.h"

namespace orvel::cli {

std::optional<std::filesystem::path> find_publish_executable(const std::filesystem::path& self) {
    return find_companion_file(self, kPublishExecutable, X_OK);
}

void hand_over_publish(int argc, char** argv) {
    const auto self = own_executable();
    if (!self) return;
    const auto target = find_publish_executable(*self);
    if (!target) {
        log::debug(log::target::lib, "[OrvelStream] {} not found beside {}", kPublishExecutable, self->string());
        return;
    }
    // Its own name first, then the words after "publish".
    std::string name = target->string();
    std::vector<char*> args{name.data()};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(name.c_str(), args.data());
    log::warn(log::target::lib, "[OrvelStream] cannot run {}: {}", name, std::strerror(errno));
}

}  // namespace orvel::cli
