// The desktop portal's ScreenCast interface over D-Bus: a session that asks the desktop for one
// monitor (the user picks it in the system's own dialog, unless a restore token from an earlier
// choice lets the portal skip it), starts the cast and hands over a PipeWire connection that can see
// only that cast's stream.
//
// The session lives on a private connection to the session bus, so that closing it (or the
// process ending) ends the cast on the portal's side as well. All calls happen on the thread that
// opened the session; the portal's answers arrive as signals, which are read from a main context of
// the session's own, never the application's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace orvel::portal {

// The stream the portal started.
struct ScreenCastStream {
    uint32_t node_id = 0;  // the PipeWire node that carries the monitor's pictures
    int32_t width = 0;     // the monitor's size as the portal reports it; 0 when it does not
    int32_t height = 0;
    // A token that lets the next session reuse this choice without the dialog; empty when the
    // portal does not keep choices.
    std::string restore_token;
    bool cursor_embedded = false;  // false: the cursor comes as metadata, or not at all
};

// What went wrong, where a caller decides differently for each.
enum class Failure {
    None,
    Unavailable,  // no portal, or one without a screen cast
    Cancelled,    // the user closed the dialog
    Refused,      // the portal answered with an error (for example a restore token it rejects)
    Aborted,      // the caller's stop request ended the wait
    Other,
};

class ScreenCastSession {
public:
    // Connects to the session bus and checks that the portal offers monitor capture.
    static Result<std::unique_ptr<ScreenCastSession>> open();
    ~ScreenCastSession();
    ScreenCastSession(const ScreenCastSession&) = delete;
    ScreenCastSession& operator=(const ScreenCastSession&) = delete;

    // The ScreenCast interface version: 4 and later keep choices across sessions.
    uint32_t version() const { return version_; }

    // Creates the portal session, selects one monitor with the cursor in the picture (drawn in by
    // the compositor where it can, else as metadata), asks to keep the choice until revoked, and
    // starts the cast. `restore_token` (may be empty) names an earlier choice. `should_stop` is
    // asked a few times a second while the portal waits for the user; true closes the dialog and
    // ends with Failure::Aborted. On an error, failure() tells which kind it was.
    Result<ScreenCastStream> start(const std::string& restore_token, const std::function<bool()>& should_stop);
    Failure failure() const { return failure_; }

    // A connection to the PipeWire server that shows only the started stream; the caller owns the
    // descriptor.
    Result<int> open_pipewire_remote();

    // Reads what the portal sent meanwhile; true once the portal closed the session (the desktop
    // ended the cast).
    bool closed_by_portal();

    // Closes the portal session. Also done on destruction.
    void close();

private:
    ScreenCastSession() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    uint32_t version_ = 0;
    Failure failure_ = Failure::None;
};

}  // namespace orvel::portal
