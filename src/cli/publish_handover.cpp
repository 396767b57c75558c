#include "cli/publish_handover.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "core/companion_file.h"
#include "core/log.h"
#include "core/secret_environment.h"

namespace orvel::cli {

Result<std::optional<std::filesystem::path>> find_publish_executable(const std::filesystem::path& self) {
    return find_companion_file(self, kPublishExecutable, X_OK);
}

Error hand_over_publish(int argc, char** argv) {
    const auto self = own_executable();
    if (!self) return Error("this program's own path cannot be read");
    const auto target = find_publish_executable(*self);
    if (!target.ok()) return target.error();
    if (!target.value()) {
        log::debug(log::target::lib, "[OrvelStream] {} not found beside {}", kPublishExecutable, self->string());
        return Error("it is not beside this program nor in its lib/orvelstream folder");
    }
    // Its own name first, then the words after "publish".
    std::string name = target.value()->string();
    std::vector<char*> args{name.data()};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    // The one program that gets the secret variables the program took out of its environment.
    EnvironmentBlock environment(environment_with_secrets());
    ::execve(name.c_str(), args.data(), environment.get());
    return Error(name + ": " + Error::last_os().full_text());
}

}  // namespace orvel::cli
