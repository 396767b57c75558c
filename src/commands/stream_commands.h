// The two stream commands and the record that keeps the one running session between them.
#pragma once

#include "commands/dispatcher.h"
#include "core/error.h"
#include "core/events.h"
#include "encoder/quality.h"

#include <memory>
#include <mutex>
#include <string>

namespace orvel::commands {

// `start_stream`'s argument record: all three keys are required.
struct StartArgs {
    std::string access_token;  // accepted, used for nothing: no request of ours carries it
    std::string whip_url;
    Quality quality = Quality::p1080;
};

// One live stream as the commands see it. `stop` runs the whole stop sequence, blocks until it is
// done and cannot fail.
class StreamSession {
public:
    virtual ~StreamSession();
    virtual void stop() = 0;
};

// Starts sessions. Returns once the stream is negotiated and its media runs, or with the first
// error of the start (everything created before the error already released).
class Publisher {
public:
    virtual ~Publisher();
    virtual Result<std::unique_ptr<StreamSession>> start_publisher(std::shared_ptr<EventSink> app,
                                                                   const StartArgs& args) = 0;
};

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
