/*
 * Starts screen casts through the desktop portal and keeps the stored restore token in step with
 * each outcome: a new token replaces the old one, and a failure other than a stop drops the one it
 * used. A consent request runs the same start on a detached thread and closes the session at once,
 * since only the token matters there. The store, the request flag and what was learnt about the
 * portal are shared by the whole process, so they sit behind mutexes or in atomics.
 */
#include "capture/pipewire/screen_consent.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/named_thread.h"

namespace orvel::pipewire {

namespace {

using portal::Failure;

// Set when this desktop showed that it keeps no choice: consent cannot be stored, so it is asked
// at each start instead of before it.
std::atomic<bool> choice_not_kept{false};

// The program's start_screen_cast when this copy is the streaming engine's (null otherwise).
std::atomic<StartScreenCast> program_start_screen_cast{nullptr};

// Accepts 1 to 256 bytes from 0x21 to 0x7E, that is printable ASCII without spaces. Bytes from
// 0x80 up fail whether char is signed (negative, so <= 0x20) or not (>= 0x7F).
bool usable_token(const std::string& token) {
    if (token.empty() || token.size() > 256) return false;
    for (char c : token) {
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    return true;
}

struct StoreSlot {
    std::mutex mutex;
    std::shared_ptr<const RestoreTokenStore> store;  // guarded by mutex
};

StoreSlot& store_slot() {
    static auto* slot = new StoreSlot();  // never destroyed: a selection may outlive main()
    return *slot;
}

// Returns a counted copy, so the mutex is not held while the store reads or writes, and a store
// replaced meanwhile lives until its caller is done.
std::shared_ptr<const RestoreTokenStore> current_store() {
    StoreSlot& slot = store_slot();
    std::lock_guard lock(slot.mutex);
    return slot.store;
}

// A failed save is only logged: the cast that brought the token is already granted and goes on.
void store_token(const std::string& token) {
    auto store = current_store();
    if (!store) return;
    auto saved = store->set(token);
    if (!saved.ok()) {
        log::warn(log::target::screen, "[OrvelStream/win] could not keep the screen choice: {}",
                  saved.error().full_text());
    }
}

void forget_token() {
    if (auto store = current_store()) (void)store->remove();
}

// `running` is guarded by the mutex and stays true from the accepted request until its selection
// ends; `done` wakes those waiting for that end.
struct RequestState {
    std::mutex mutex;
    std::condition_variable done;
    bool running = false;
};

RequestState& request_state() {
    static auto* state = new RequestState();  // never destroyed: a selection may outlive main()
    return *state;
}

}  // namespace

void use_restore_token_store(std::shared_ptr<const RestoreTokenStore> store) {
    StoreSlot& slot = store_slot();
    std::lock_guard lock(slot.mutex);
    slot.store = std::move(store);
}

// An unusable token counts as none, but it is not removed from the store here.
std::optional<std::string> stored_restore_token() {
    auto store = current_store();
    if (!store) return std::nullopt;
    std::optional<std::string> token = store->get();
    if (!token || !usable_token(*token)) return std::nullopt;
    return token;
}

Result<ScreenCast> start_screen_cast(const std::function<bool()>& should_stop, Failure* failure) {
    // With a program function set, this copy's token store and choice_not_kept stay untouched; the
    // program's copy does all the bookkeeping.
    if (StartScreenCast program_start = program_start_screen_cast.load(); program_start != nullptr) {
        return program_start(should_stop, failure);
    }
    Failure ignored = Failure::None;
    // Bound to the caller's variable or to a local one, so the code below can set the kind without
    // checking for null.
    Failure& kind = failure != nullptr ? *failure : ignored;
    kind = Failure::None;

    const std::optional<std::string> token = stored_restore_token();
    // The first attempt uses the stored token if there is one, the second always goes without.
    // Only a refused token leads to the second: a refusal at an attempt without a token returns
    // its error straight away.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string use = attempt == 0 && token ? *token : std::string();
        auto opened = portal::ScreenCastSession::open();
        if (!opened.ok()) {
            kind = Failure::Unavailable;
            // Makes screen_consent_known() answer true, so a caller goes on to a start, which then
            // reports the missing portal, instead of asking for consent that cannot be kept.
            choice_not_kept.store(true);
            return opened.error();
        }
        std::unique_ptr<portal::ScreenCastSession> session = std::move(opened.value());
        auto started = session->start(use, should_stop);
        if (started.ok()) {
            if (!started.value().restore_token.empty()) {
                store_token(started.value().restore_token);
                choice_not_kept.store(false);
            } else {
                // The old token is spent whatever happens; a portal that returns none keeps no choice.
                forget_token();
                choice_not_kept.store(true);
            }
            return ScreenCast{std::move(session), std::move(started.value())};
        }
        kind = session->failure();
        // Leaves before the token is dropped, so a stop does not cost the user their stored
        // choice.
        if (kind == Failure::Aborted) return started.error();
        // Any other failure drops the token that was used, even when no second attempt follows;
        // the next start then goes without one.
        if (!use.empty()) forget_token();
        if (kind == Failure::Refused && !use.empty()) {
            log::warn(log::target::screen,
                      "[OrvelStream/win] the desktop portal rejected the stored screen choice, "
                      "asking again: {}",
                      started.error().full_text());
            continue;
        }
        return started.error();
    }
    return Error("the desktop portal rejected the screen choice");
}

bool screen_consent_known() {
    // Without a store nothing can be kept, as on a desktop that keeps no choice: a start asks.
    return choice_not_kept.load() || !current_store() || stored_restore_token().has_value();
}

void request_screen_consent() {
    RequestState& state = request_state();
    {
        std::lock_guard lock(state.mutex);
        if (state.running) return;
        // Set under the same lock as the check and before the thread exists, so two calls at once
        // cannot open two selections.
        state.running = true;
    }
    try {
        std::thread([&state] {
            set_current_thread_name("orvelstream-ask");
            Failure kind = Failure::None;
            // The null should_stop becomes an empty std::function, so nothing on this side can cut
            // the selection short.
            auto cast = start_screen_cast(nullptr, &kind);
            if (cast.ok()) {
                log::info(log::target::screen, "[OrvelStream/win] screen capture granted");
                cast.value().session->close();  // only the choice was wanted
            } else {
                log::warn(log::target::screen, "[OrvelStream/win] screen capture not granted: {}",
                          cast.error().full_text());
            }
            std::lock_guard lock(state.mutex);
            state.running = false;
            state.done.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        log::warn(log::target::screen, "[OrvelStream/win] screen capture not granted: {}",
                  Error::os(e.code().value()).full_text());
        // std::thread throws when the system cannot start one. The flag must be cleared here, as
        // no thread will do it; otherwise each later request would return early.
        std::lock_guard lock(state.mutex);
        state.running = false;
    }
}

void start_screen_casts_with(StartScreenCast program_start) {
    // Given this copy's own function, it stores null: start_screen_cast would otherwise call
    // itself without end.
    program_start_screen_cast.store(program_start == &start_screen_cast ? nullptr : program_start);
}

void wait_for_screen_consent_request() {
    RequestState& state = request_state();
    std::unique_lock lock(state.mutex);
    // Returns at once when no selection is running; the predicate also covers one that ended
    // before the wait began.
    state.done.wait(lock, [&] { return !state.running; });
}

void forget_portal_knowledge_for_test() { choice_not_kept.store(false); }

}  // namespace orvel::pipewire
