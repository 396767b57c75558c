/*
 * Keeps one secret text in the desktop's keyring through libsecret's blocking calls. Loading,
 * saving and forgetting find the item by the same schema and attribute, so a change to either puts
 * items stored earlier out of reach. Failures of these three come back as the library's own
 * message where it gives one. Nothing is kept between calls but the schema, which is built once.
 */
#include "shell/secret_service_keyring.h"

#include <libsecret/secret.h>

#include "core/build_config.h"

namespace orvel::shell {

namespace {

constexpr const char* kAttribute = "destination";
constexpr const char* kAttributeValue = "whip-server";

const SecretSchema* schema() {
    // Static, and declared before the schema, because the schema keeps a pointer into this text.
    static const std::string name = whip_destination_schema_name();
    static const SecretSchema kSchema = [] {
        SecretSchema s{};
        s.name = name.c_str();
        s.flags = SECRET_SCHEMA_NONE;  // the schema's name is stored with the item and must match
        s.attributes[0] = {kAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &kSchema;
}

// Takes the GError over and frees it; the caller must not use it afterwards.
Error from_gerror(GError* error) {
    Error e(error != nullptr && error->message != nullptr ? error->message : "the Secret Service failed");
    g_clear_error(&error);
    return e;
}

}  // namespace

std::string whip_destination_schema_name() { return std::string(config::app_id) + ".WhipDestination"; }

bool SecretServiceKeyring::available() {
    GError* error = nullptr;
    // Opening a session is a real call: it starts an activatable service, and fails at once when
    // no bus or no service answers.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) {
        g_clear_error(&error);
        return false;
    }
    g_object_unref(service);
    return true;
}

Result<std::optional<std::string>> SecretServiceKeyring::load() {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, kAttribute, kAttributeValue, nullptr);
    // Tested before the secret, because a null secret without an error means that no item is
    // stored.
    if (error != nullptr) return from_gerror(error);
    if (secret == nullptr) return std::optional<std::string>();
    std::optional<std::string> out(secret);
    secret_password_free(secret);  // wipes the library's copy
    return out;
}

Status SecretServiceKeyring::save(std::string_view secret, std::string_view host) {
    const std::string label = std::string(config::product_name) + ": your WHIP server" +
                              (host.empty() ? std::string() : " at " + std::string(host));
    const std::string text(secret);
    GError* error = nullptr;
    // An item with the same attribute is updated in place, so saving again doesn't add a second
    // one.
    if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &error,
                                    kAttribute, kAttributeValue, nullptr)) {
        return from_gerror(error);
    }
    return {};
}

Status SecretServiceKeyring::forget() {
    GError* error = nullptr;
    // The return value is false also when there was nothing to remove, so only the error shows a
    // failure: forgetting twice succeeds.
    secret_password_clear_sync(schema(), nullptr, &error, kAttribute, kAttributeValue, nullptr);
    if (error != nullptr) return from_gerror(error);
    return {};
}

}  // namespace orvel::shell
