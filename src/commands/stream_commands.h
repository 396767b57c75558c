// The two stream commands and the record that keeps the one running session between them. The
// publisher they drive is reached through its port (commands/publisher_port.h).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "commands/dispatcher.h"
#include "commands/publisher_port.h"
#include "core/error.h"
#include "core/events.h"

namespace orvel::commands {

// The slot for the running session. The lock is held only to put a session in or take it out;
// nothing is waited for and nothing can fail while it is held.
class StreamState {
public:
    // Puts `session` in the slot and hands back whatever was there before.
    [[nodiscard]] std::unique_ptr<StreamSession> store(std::unique_ptr<StreamSession> session);
    // Empties the slot and returns what it held.
    std::unique_ptr<StreamSession> take();
    bool holds_session() const;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<StreamSession> session_;
};

// Starts a session and stores it; null on success. A session already stored (a start without a
// stop in between) is stopped, with its whole stop sequence, before the new one starts, so its
// capture and its ingest session are not left running.
Result<Json> start_stream(Publisher& publisher, std::shared_ptr<EventSink> app, StreamState& state,
                          const StartArgs& args);

// Takes the stored session and stops it; null in every case.
Json stop_stream(StreamState& state);

// The `args` object of `start_stream`, already checked by the dispatcher.
StartArgs start_args_from_json(const Json& args);
// The schema of that object (a `StartArgs` with its three required keys).
Schema start_args_schema();

// Adds `start_stream` and `stop_stream` (both Runs::Async). The references must outlive the
// dispatcher's use.
void register_stream_commands(Dispatcher& dispatcher, Publisher& publisher, std::shared_ptr<EventSink> app,
                              StreamState& state);

}  // namespace orvel::commands
