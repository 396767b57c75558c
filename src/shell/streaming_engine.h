// The window's publisher: the streaming engine library (commands/publisher_port.h), loaded when
// the first stream starts and kept until the program ends. Until then the window holds none of
// the encoders, the WebRTC stack or the capture libraries: a window waiting in the tray starts
// sooner and holds less.
//
// Threads: start_publisher may be called from any thread, by several at once; the first call
// loads the library, the others wait for it.
//
// Errors (the start's error, shown by the page): "the streaming engine is missing: <file> is not
// beside <program> nor in its lib/orvelstream folder"; "the streaming engine could not be loaded:
// <loader's message>" (or the refusal of a file another user could have put there,
// core/companion_file.h); "the streaming engine <file> is of another version than this program
// (<version>): restart Orvel Stream" (a package updated while the window runs).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "commands/publisher_port.h"

namespace orvel::shell {

class StreamingEngine final : public commands::Publisher {
public:
    // The library is looked for beside `program` (normally this process's own executable); it is
    // handed `host` when it is loaded.
    StreamingEngine(std::optional<std::filesystem::path> program, commands::EngineHost host);
    Result<std::unique_ptr<commands::StreamSession>> start_publisher(std::shared_ptr<EventSink> app,
                                                                     const commands::StartArgs& args) override;

private:
    Result<commands::Publisher*> load();

    const std::optional<std::filesystem::path> program_;
    const commands::EngineHost host_;
    std::mutex mutex_;
    commands::Publisher* engine_ = nullptr;  // the library's, never unloaded
};

}  // namespace orvel::shell
