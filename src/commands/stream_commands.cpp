/*
 * Runs the start and stop commands over one shared session slot. A start turns its checked JSON
 * into a StartArgs and a destination, fills in address and token for the user's own server, stops
 * the session it takes from the slot, and stores the one the publisher returns. Sessions are
 * stopped after they leave the slot, outside its lock, because a stop blocks. The address callback
 * is told last.
 */
#include "commands/stream_commands.h"

#include <string>
#include <utility>

namespace orvel::commands {

std::unique_ptr<StreamSession> StreamState::store(std::unique_ptr<StreamSession> session) {
    std::lock_guard lock(mutex_);
    // After the swap the parameter holds the former session, or null if the slot was empty; the
    // caller must stop it, as destroying it would skip the stop sequence.
    std::swap(session_, session);
    return session;
}

std::unique_ptr<StreamSession> StreamState::take() {
    std::lock_guard lock(mutex_);
    // Moving out leaves the slot null, so of two concurrent takers only one gets the session and
    // stops it.
    return std::move(session_);
}

bool StreamState::holds_session() const {
    std::lock_guard lock(mutex_);
    return session_ != nullptr;
}

// When starts A and B overlap, both may find the slot empty; if A stores first, B gets A back and
// stops it, yet both calls return null.
Result<Json> start_stream(Publisher& publisher, std::shared_ptr<EventSink> app, StreamState& state,
                          const StartArgs& args) {
    // A start without a stop in between would otherwise drop the running session without its stop
    // sequence, leaving its capture running and its ingest session open.
    if (auto previous = state.take()) previous->stop();

    // A failure from here on does not bring back the previous session, which has already been
    // stopped.
    auto started = publisher.start_publisher(std::move(app), args);
    if (!started.ok()) return std::move(started).error();
    std::unique_ptr<StreamSession> session = std::move(started).value();
    if (!session) return Error("publisher returned no session");

    // Another start may have stored its session while this one was starting; that one is stopped
    // the same way, outside the lock.
    if (auto displaced = state.store(std::move(session))) displaced->stop();
    return Json(nullptr);
}

Json stop_stream(StreamState& state) {
    if (auto session = state.take()) session->stop();
    return Json(nullptr);
}

Schema start_args_schema() {
    std::vector<std::string> qualities(kQualityNames.begin(), kQualityNames.end());
    return Schema::object(
               {
                   {"access_token", Schema::string()},
                   {"whip_url", Schema::string()},
                   {"quality", Schema::variants(std::move(qualities)).named("enum Quality")},
                   {"destination", Schema::variants({"room", "whip_server"}).named("enum Destination"), false},
               })
        .named("struct StartArgs");
}

Destination destination_from_json(const Json& args) {
    // Absent, null and "room" all give Room. The type test must come before `get_ref`, which
    // throws on a null.
    const auto it = args.find("destination");
    return it != args.end() && it->is_string() && it->get_ref<const std::string&>() == "whip_server"
               ? Destination::WhipServer
               : Destination::Room;
}

// The refusals return before start_stream, so a refused call leaves a running stream and the last
// announced address as they were.
Result<Json> start_stream_to(Publisher& publisher, std::shared_ptr<EventSink> app, StreamState& state, StartArgs args,
                             Destination destination, const StreamDestinations& destinations) {
    if (destination == Destination::WhipServer) {
        // The page never holds the server's address: one in the call would be a page that does.
        if (!args.whip_url.empty())
            return Error("a stream to your WHIP server takes no whip_url: the program keeps it");
        if (!destinations.own_server) return Error("no WHIP server of your own can be used here");
        auto own = destinations.own_server();
        if (!own.ok()) return std::move(own).error();
        args.whip_url = std::move(own.value().whip_url);
        args.bearer_token = std::move(own.value().bearer_token);
    }
    auto started = start_stream(publisher, std::move(app), state, args);
    if (destinations.on_stream_address) destinations.on_stream_address(started.ok() ? args.whip_url : "");
    return started;
}

StartArgs start_args_from_json(const Json& args) {
    StartArgs out;
    out.access_token = args.at("access_token").get<std::string>();
    out.whip_url = args.at("whip_url").get<std::string>();
    // `value()` relies on the schema having admitted only names from kQualityNames.
    out.quality = parse_quality(args.at("quality").get_ref<const std::string&>()).value();
    return out;
}

void register_stream_commands(Dispatcher& dispatcher, Publisher& publisher, std::shared_ptr<EventSink> app,
                              StreamState& state, StreamDestinations destinations) {
    // Both bodies outlive this call, so they share ownership of one read-only copy of the
    // callbacks.
    auto shared = std::make_shared<const StreamDestinations>(std::move(destinations));
    dispatcher.add("start_stream", Runs::Async, {Arg{"args", start_args_schema()}},
                   [&publisher, app = std::move(app), &state, shared](const Json& args) -> Result<Json> {
                       // The command has a single argument that is itself named `args`, so the
                       // fields sit one level down: {"args": {"whip_url": ...}}.
                       const Json& a = args.at("args");
                       return start_stream_to(publisher, app, state, start_args_from_json(a), destination_from_json(a),
                                              *shared);
                   });
    dispatcher.add("stop_stream", Runs::Async, {}, [&state, shared](const Json&) -> Result<Json> {
        Json stopped = stop_stream(state);
        if (shared->on_stream_address) shared->on_stream_address("");
        return stopped;
    });
}

}  // namespace orvel::commands
