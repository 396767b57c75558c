// The two stream commands and the record that keeps the one running session between them. The
// publisher they drive is reached through its port (commands/publisher_port.h).
//
// A stream goes to one of two destinations, named by the optional `destination` key of `args`:
// "room" (the default) streams to the `whip_url` the call brings, as the member's room does;
// "whip_server" streams to the WHIP server of the user's own, whose address and bearer token the
// program keeps and fills in itself (commands/whip_destination.h): the call then brings an empty
// `whip_url`, and nothing of the server's settings ever crosses the command bridge.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

// A WHIP server of the user's own, as the program keeps it.
struct OwnWhipServer {
    std::string whip_url;
    std::string bearer_token;  // empty: none
};

enum class Destination { Room, WhipServer };

// What the registered commands need beyond the publisher. Both may be left unset.
struct StreamDestinations {
    // The saved server, or the error a start to it fails with. Unset: that destination is refused.
    std::function<Result<OwnWhipServer>()> own_server;
    // Told the address of each stream that started (to name its host: the tray's tooltip), and
    // an empty text once none runs (a stop, or a start that failed).
    std::function<void(std::string_view whip_url)> on_stream_address;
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
Destination destination_from_json(const Json& args);
// The schema of that object (a `StartArgs` with its three required keys, and the optional
// `destination`: "room" or "whip_server").
Schema start_args_schema();

// `start_stream` as registered: fills in the own server's address and token for that destination
// (a `whip_url` in the call is refused there), starts, and tells `on_stream_address`.
Result<Json> start_stream_to(Publisher& publisher, std::shared_ptr<EventSink> app, StreamState& state, StartArgs args,
                             Destination destination, const StreamDestinations& destinations);

// Adds `start_stream` and `stop_stream` (both Runs::Async). The references must outlive the
// dispatcher's use.
void register_stream_commands(Dispatcher& dispatcher, Publisher& publisher, std::shared_ptr<EventSink> app,
                              StreamState& state, StreamDestinations destinations = {});

}  // namespace orvel::commands
