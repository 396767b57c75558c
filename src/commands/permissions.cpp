/*
 * Answers the page's consent commands by first asking whether the chosen screen source is the
 * portal; the consent code is consulted or its dialog requested only then, and otherwise the
 * answer is plain true. An adapter lets that consent code keep its token in the key-value store.
 */
#include "commands/permissions.h"

#include "capture/pipewire/screen_consent.h"
#include "capture/screen_source.h"

#include <memory>
#include <string>
#include <utility>

namespace orvel::commands {

namespace {

class KvRestoreTokenStore final : public pipewire::RestoreTokenStore {
public:
    explicit KvRestoreTokenStore(storage::KvStore store) : store_(std::move(store)) {}
    std::optional<std::string> get() const override {
        auto value = store_.get(kRestoreTokenKey);
        // A failed read and the null of an absent key both become "no token", so the caller cannot
        // tell a store error from a missing choice.
        if (!value.ok() || !value.value().is_string()) return std::nullopt;
        return value.value().get<std::string>();
    }
    Status set(const std::string& token) const override {
        auto saved = store_.set(kRestoreTokenKey, token);
        // The store's JSON result is dropped; only success or its error passes on.
        return saved.ok() ? Status() : Status(saved.error());
    }
    Status remove() const override {
        auto removed = store_.remove(kRestoreTokenKey);
        return removed.ok() ? Status() : Status(removed.error());
    }

private:
    storage::KvStore store_;
};

// A source the variable names wrongly is reported when the stream starts; until then the page
// is let through to the stream panel, where that error shows.
bool through_portal() {
    auto source = choose_screen_source();
    return source.ok() && source.value() == ScreenSource::Portal;
}

}  // namespace

// Fills in the first member alone; `ice_servers_json` keeps its null default here.
EngineHost engine_host() { return EngineHost{&pipewire::start_screen_cast}; }

void keep_screen_choice_in(storage::KvStore store) {
    pipewire::use_restore_token_store(std::make_shared<KvRestoreTokenStore>(std::move(store)));
}

nlohmann::json check_screen_permission() {
    if (!through_portal()) return true;
    return pipewire::screen_consent_known();
}

nlohmann::json request_screen_permission() {
    // True comes back with or without a request, so it does not mean that consent was given;
    // check_screen_permission() tells that.
    if (through_portal()) pipewire::request_screen_consent();
    return true;
}

nlohmann::json open_screen_recording_settings() { return nullptr; }

void register_permission_commands(Dispatcher& dispatcher) {
    dispatcher.add("check_screen_permission", Runs::MainThread, {},
                   [](const Json&) -> Result<Json> { return check_screen_permission(); });
    dispatcher.add("request_screen_permission", Runs::MainThread, {},
                   [](const Json&) -> Result<Json> { return request_screen_permission(); });
    dispatcher.add("open_screen_recording_settings", Runs::MainThread, {},
                   [](const Json&) -> Result<Json> { return open_screen_recording_settings(); });
}

}  // namespace orvel::commands
