/*
 * Checks, stores and reports the user's own WHIP server. A save applies both rules, packs address
 * and token into one JSON text and puts it in the keyring when one answers, otherwise in the
 * private file. A load asks the keyring first, then the file, and applies the rules again. The
 * command handlers answer through whip_destination_view(), which gives out the host and whether a
 * token is set, but neither credential. The public store methods lock a non-recursive mutex, so
 * none may call another while holding it.
 */
#include "commands/whip_destination.h"

#include <algorithm>
#include <utility>

#include "net/url.h"
#include "storage/app_data.h"

namespace orvel::commands {

namespace {

// The settings as one secret text: both are credentials, and one item keeps them together.
std::string secret_text(const OwnWhipServer& server) {
    return Json{{"whip_url", server.whip_url}, {"bearer_token", server.bearer_token}}.dump();
}

Result<OwnWhipServer> from_secret_text(std::string_view text) {
    // With exceptions turned off, malformed text yields a discarded value, which fails the
    // is_object() test below instead of throwing.
    const Json j = Json::parse(text, nullptr, false);
    // The address is required, but a missing token is accepted and read as empty, meaning none. A
    // token that is present with another type makes the whole text unreadable.
    if (!j.is_object() || !j.contains("whip_url") || !j["whip_url"].is_string() ||
        (j.contains("bearer_token") && !j["bearer_token"].is_string())) {
        return Error(std::string(kUnreadable));
    }
    OwnWhipServer server{j["whip_url"].get<std::string>(), j.value("bearer_token", std::string())};
    // Whatever is found must still meet the rules a save checks: a file edited by hand, or left by
    // an older build, is not streamed to on trust.
    if (!check_whip_server_address(server.whip_url).ok() || !check_bearer_token(server.bearer_token).ok()) {
        return Error(std::string(kUnreadable));
    }
    return server;
}

const char* kept_in_name(KeptIn kept_in) { return kept_in == KeptIn::Keyring ? "keyring" : "file"; }

}  // namespace

Status check_whip_server_address(std::string_view url) {
    auto parsed = net::parse_url(url);
    if (!parsed.ok()) return Error(std::string(kAddressNotUrl));
    const net::UrlParts parts = net::url_parts(parsed.value().get());
    if ((parts.scheme != "https" && parts.scheme != "http") || parts.host.empty()) {
        return Error(std::string(kAddressNotUrl));
    }
    if (parts.scheme == "http" && !net::is_loopback_host(parts.host)) return Error(std::string(kAddressNotSecure));
    return {};
}

Status check_bearer_token(std::string_view token) {
    // An empty token passes, since all_of holds for an empty range. Spaces, line breaks and DEL
    // fail, and so do bytes from 0x80 up, whether char is signed (negative, so below ' ') or
    // unsigned (above 0x7f).
    const bool visible = std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
    if (!visible) return Error(std::string(kTokenNotUsable));
    return {};
}

std::string shown_host(std::string_view url) {
    const net::UrlParts parts = net::url_parts(url);
    if (parts.host.empty()) return {};
    // The port is hidden only when it belongs to the same scheme: https with 443 shows the bare
    // host, https with 80 keeps ":80".
    const std::string_view own_port = parts.scheme == "https" ? "443" : parts.scheme == "http" ? "80" : "";
    return parts.port.empty() || parts.port == own_port ? parts.host : parts.host + ":" + parts.port;
}

WhipServerStore::WhipServerStore(Keyring* keyring, storage::KvStore file_store)
    : keyring_(keyring), file_store_(std::move(file_store)) {}

// Expects the caller to hold the lock. The answer may change between calls, so each operation asks
// once and keeps to that choice.
bool WhipServerStore::keyring_answers() { return keyring_ != nullptr && keyring_->available(); }

Result<std::optional<std::pair<OwnWhipServer, KeptIn>>> WhipServerStore::load() {
    std::lock_guard lock(mutex_);
    using Found = std::optional<std::pair<OwnWhipServer, KeptIn>>;
    if (keyring_answers()) {
        auto secret = keyring_->load();
        // A keyring that answers but fails ends the load; falling back to the file here could
        // present an older copy as the current settings.
        if (!secret.ok()) return Error("the keyring", std::move(secret).error());
        // An answering keyring without an item is no error: the search goes on to the file, where
        // a save made without a keyring left the settings.
        if (secret.value()) {
            auto server = from_secret_text(*secret.value());
            if (!server.ok()) return std::move(server).error();
            return Found(std::pair(std::move(server).value(), KeptIn::Keyring));
        }
    }
    auto stored = file_store_.get(kFileKey);
    if (!stored.ok()) return std::move(stored).error();
    // Any stored value that is not a string counts as nothing saved, whereas a string that breaks
    // the rules is an error.
    if (!stored.value().is_string()) return Found();
    auto server = from_secret_text(stored.value().get_ref<const std::string&>());
    if (!server.ok()) return std::move(server).error();
    return Found(std::pair(std::move(server).value(), KeptIn::File));
}

Result<KeptIn> WhipServerStore::save(const OwnWhipServer& server) {
    // Both rules run before the lock is taken and before anything is written, so a refused save
    // leaves the earlier settings untouched.
    if (auto ok = check_whip_server_address(server.whip_url); !ok.ok()) return std::move(ok).error();
    if (auto ok = check_bearer_token(server.bearer_token); !ok.ok()) return std::move(ok).error();
    std::lock_guard lock(mutex_);
    const std::string secret = secret_text(server);
    if (keyring_answers()) {
        // The keyring must accept the secret before the file copy is removed; the other order
        // could lose both. Only the host goes along as the label, never the full address.
        if (auto saved = keyring_->save(secret, shown_host(server.whip_url)); !saved.ok()) {
            return Error("the keyring", std::move(saved).error());
        }
        // A copy an earlier save had to leave in the file goes, now that the keyring holds them.
        auto removed = file_store_.remove(kFileKey);
        // By now the keyring already holds the new settings, so an error from here does not mean
        // that the save had no effect.
        if (!removed.ok()) return std::move(removed).error();
        return KeptIn::Keyring;
    }
    auto written = file_store_.set(kFileKey, secret);
    if (!written.ok()) return std::move(written).error();
    return KeptIn::File;
}

Status WhipServerStore::forget() {
    std::lock_guard lock(mutex_);
    if (keyring_answers()) {
        // A keyring failure returns before the file is touched, so the caller gets the error with
        // the file copy still in place.
        if (auto forgotten = keyring_->forget(); !forgotten.ok())
            return Error("the keyring", std::move(forgotten).error());
    }
    auto removed = file_store_.remove(kFileKey);
    if (!removed.ok()) return std::move(removed).error();
    return {};
}

KeptIn WhipServerStore::where() {
    std::lock_guard lock(mutex_);
    return keyring_answers() ? KeptIn::Keyring : KeptIn::File;
}

// Takes no lock itself because load() does; locking here as well would deadlock.
Result<OwnWhipServer> WhipServerStore::own_server() {
    auto found = load();
    if (!found.ok()) return std::move(found).error();
    if (!found.value()) return Error(std::string(kNothingSaved));
    return std::move(found.value()->first);
}

storage::KvStore private_file_store() {
    // The folder is worked out inside the callback, so a failure to find the application-data
    // folder travels as a Result through the store, not out of this function.
    return storage::KvStore([]() -> Result<std::filesystem::path> {
        auto base = storage::app_data_dir();
        if (!base.ok()) return base;
        return base.value() / std::string(kPrivateStoreFolder);
    });
}

Json whip_destination_view(const std::optional<OwnWhipServer>& saved, KeptIn kept_in) {
    Json view = {{"saved", saved.has_value()}, {"kept_in", kept_in_name(kept_in)}};
    if (saved) {
        view["host"] = shown_host(saved->whip_url);
        view["token_set"] = !saved->bearer_token.empty();
    }
    return view;
}

void register_whip_destination_commands(Dispatcher& dispatcher, WhipServerStore& store) {
    dispatcher.add("get_whip_destination", Runs::Async, {}, [&store](const Json&) -> Result<Json> {
        auto found = store.load();
        if (!found.ok()) return std::move(found).error();
        // load() has released the lock by the time where() takes it, so this names the place a
        // save would use at that later moment.
        if (!found.value()) return whip_destination_view(std::nullopt, store.where());
        return whip_destination_view(found.value()->first, found.value()->second);
    });
    dispatcher.add(
        "save_whip_destination", Runs::Async, {{"whip_url", Schema::string()}, {"bearer_token", Schema::string()}},
        [&store](const Json& args) -> Result<Json> {
            OwnWhipServer server{args.at("whip_url").get<std::string>(), args.at("bearer_token").get<std::string>()};
            auto kept = store.save(server);
            if (!kept.ok()) return std::move(kept).error();
            // The view is built from the arguments just saved, without reading the store again.
            return whip_destination_view(server, kept.value());
        });
    dispatcher.add("forget_whip_destination", Runs::Async, {}, [&store](const Json&) -> Result<Json> {
        if (auto forgotten = store.forget(); !forgotten.ok()) return std::move(forgotten).error();
        return whip_destination_view(std::nullopt, store.where());
    });
}

}  // namespace orvel::commands
