// The user's consent to screen capture on a Wayland desktop: the monitor they picked in the
// portal's dialog, remembered as the portal's restore token (kept until they revoke it) in the
// key-value store's private folder of the application-data directory. A stream starts its screen
// cast through here, so that a stored choice skips the dialog and every new token replaces the
// spent one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/pipewire/screencast_portal.h"
#include "core/error.h"

namespace orvel::pipewire {

// The key-value store key that holds the restore token.
inline constexpr const char* kRestoreTokenKey = "screencast.restore_token";

// The stored token when it is one the portal could have issued; nothing otherwise.
std::optional<std::string> stored_restore_token();

// A started cast: the portal session (which must stay open while the cast runs) and its stream.
struct ScreenCast {
    std::unique_ptr<portal::ScreenCastSession> session;
    portal::ScreenCastStream stream;
};

// Opens a portal session and starts a cast of one monitor, with the stored choice when there is
// one. When the portal rejects that choice (revoked, or from another desktop), the dialog is
// asked once more without it. The token the portal returns is stored; a cancelled dialog or a
// rejected choice removes the stored one. `failure`, when given, tells the kind of a failure.
Result<ScreenCast> start_screen_cast(const std::function<bool()>& should_stop, portal::Failure* failure = nullptr);

// True when a stream can start without asking: a usable token is stored, or this desktop cannot
// keep a choice at all (its portal returned no token, or there is no portal; a start then asks, or
// says what is missing).
bool screen_consent_known();

// Runs the portal's selection on a thread of its own and stores the choice; returns at once. A
// second call while a selection is open does nothing.
void request_screen_consent();

// Waits until a selection started by request_screen_consent() has ended (tests).
void wait_for_screen_consent_request();
// Forgets what this process learnt about the desktop's portal (tests that make a new desktop).
void forget_portal_knowledge_for_test();

}  // namespace orvel::pipewire
