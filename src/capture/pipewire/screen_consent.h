// The user's consent to screen capture on a Wayland desktop: the monitor they picked in the
// portal's dialog, remembered as the portal's restore token (kept until they revoke it) in the
// RestoreTokenStore that the program hands over at start-up. A stream starts its screen cast
// through here, so that a stored choice skips the dialog and every new token replaces the spent
// one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/pipewire/screencast_portal.h"
#include "core/error.h"

namespace orvel::pipewire {

// Where the restore token is kept; capture never knows where that is. Called from the stream's
// video thread, the consent request's thread and the main thread: an implementation must be safe
// to use from any thread.
class RestoreTokenStore {
public:
    virtual ~RestoreTokenStore() = default;
    // The kept token, or nothing when none is kept or it cannot be read.
    virtual std::optional<std::string> get() const = 0;
    virtual Status set(const std::string& token) const = 0;
    virtual Status remove() const = 0;
};

// Hands over the store every later call uses (before the first stream or consent request). Until
// then, and after a null store, no choice is kept: every start asks, as on a desktop that keeps
// none.
void use_restore_token_store(std::shared_ptr<const RestoreTokenStore> store);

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

// The streaming engine is a library the window loads with a copy of this code of its own. Its
// casts start through the window's start_screen_cast, handed over here when it is loaded, so that
// the process has one kept choice and one memory of what the portal does: the choice the user
// granted from the page is the one the stream uses.
using StartScreenCast = Result<ScreenCast> (*)(const std::function<bool()>& should_stop, portal::Failure* failure);
void start_screen_casts_with(StartScreenCast program_start);

// True when a stream can start without asking: a usable token is stored, or no choice can be kept
// at all (its portal returned no token, there is no portal, or no store was handed over; a start
// then asks, or says what is missing).
bool screen_consent_known();

// Runs the portal's selection on a thread of its own and stores the choice; returns at once. A
// second call while a selection is open does nothing.
void request_screen_consent();

// Waits until a selection started by request_screen_consent() has ended (tests).
void wait_for_screen_consent_request();
// Forgets what this process learnt about the desktop's portal (tests that make a new desktop).
void forget_portal_knowledge_for_test();

}  // namespace orvel::pipewire
