/*
 * Loads the streaming engine's library when a stream is first started and passes starts on to it.
 * start_publisher calls load, which finds the library, opens it, looks up its entry and calls that
 * with the program's version and host. The publisher it gets back is kept in engine_ for later
 * starts. A failed step returns an error and leaves engine_ null, so the next start tries again
 * from the beginning.
 */
#include "shell/streaming_engine.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "core/build_config.h"
#include "core/companion_file.h"
#include "core/log.h"

namespace orvel::shell {

StreamingEngine::StreamingEngine(std::optional<std::filesystem::path> program, commands::EngineHost host)
    : program_(std::move(program)), host_(host) {}

Result<std::unique_ptr<commands::StreamSession>> StreamingEngine::start_publisher(std::shared_ptr<EventSink> app,
                                                                                  const commands::StartArgs& args) {
    auto engine = load();
    if (!engine.ok()) return engine.error();
    return engine.value()->start_publisher(std::move(app), args);
}

Result<commands::Publisher*> StreamingEngine::load() {
    // Held through the whole load, so that two streams starting at once don't both call the entry.
    // It is released before the engine's own start_publisher runs.
    std::lock_guard lock(mutex_);
    if (engine_ != nullptr) return engine_;
    const std::string program = program_ ? program_->string() : std::string("this program");
    // Without a program path there is nowhere to look: the search counts as finding nothing and
    // ends in the "missing" error below.
    auto found = program_ ? find_companion_file(*program_, commands::kEngineLibrary, R_OK)
                          : Result<std::optional<std::filesystem::path>>(std::nullopt);
    // One that another user could have put there is never loaded: loading runs its code.
    if (!found.ok()) return Error("the streaming engine could not be loaded", found.error());
    const std::optional<std::filesystem::path> file = std::move(found).value();
    if (!file) {
        return Error("the streaming engine is missing: " + std::string(commands::kEngineLibrary) + " is not beside " +
                     program + " nor in its lib/orvelstream folder");
    }
    // Never closed: the sessions, their threads and whatever they hand back run the library's code.
    // Its symbols stay its own, so its copy of the lower modules never meets the program's.
    void* library = ::dlopen(file->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        return Error("the streaming engine could not be loaded", Error(why ? why : "unknown error"));
    }
    auto entry = reinterpret_cast<commands::EngineEntry>(::dlsym(library, commands::kEngineEntry));
    if (entry == nullptr) {
        return Error("the streaming engine could not be loaded",
                     Error(file->string() + " has no entry " + commands::kEngineEntry));
    }
    const std::string version(config::version);
    // The engine gets the address of the member host_, not of a copy. A null answer is reported as
    // a version mismatch.
    commands::Publisher* engine = entry(version.c_str(), &host_);
    if (engine == nullptr) {
        return Error("the streaming engine " + file->string() + " is of another version than this program (" + version +
                     "): restart Orvel Stream");
    }
    log::debug(log::target::lib, "[OrvelStream] streaming engine loaded from {}", file->string());
    engine_ = engine;
    return engine_;
}

}  // namespace orvel::shell
