// Where the window keeps the WHIP server of the user's own, against a real Secret Service: GNOME
// Keyring, unlocked, on a private session bus. Until it runs, no Secret Service answers and the
// private file keeps the settings; once it runs, the keyring does, under the program's schema, and
// nothing is left in a file.
#include "shell/secret_service_keyring.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/keyring_session.h"

namespace orvel::shell {
namespace {

namespace fs = std::filesystem;
using commands::Json;
using commands::KeptIn;
using commands::OwnWhipServer;
using commands::WhipServerStore;

struct FoundItem {
    std::string label;
    std::map<std::string, std::string> attributes;
    std::string secret;
};

// Every item of the keyring whose stored schema name is `schema`, as the keyring's own list shows it.
std::vector<FoundItem> items_of_schema(const std::string& schema) {
    std::vector<FoundItem> out;
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    EXPECT_NE(service, nullptr) << (error ? error->message : "");
    if (service == nullptr) {
        g_clear_error(&error);
        return out;
    }
    GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(query, const_cast<char*>("xdg:schema"), const_cast<char*>(schema.c_str()));
    GList* items = secret_service_search_sync(
        service, nullptr, query,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    for (GList* l = items; l != nullptr; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        FoundItem found;
        gchar* label = secret_item_get_label(item);
        found.label = label ? label : "";
        g_free(label);
        GHashTable* attributes = secret_item_get_attributes(item);
        GHashTableIter it;
        gpointer key, value;
        g_hash_table_iter_init(&it, attributes);
        while (g_hash_table_iter_next(&it, &key, &value)) {
            found.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
        }
        g_hash_table_unref(attributes);
        if (SecretValue* secret = secret_item_get_secret(item)) {
            found.secret = secret_value_get_text(secret);
            secret_value_unref(secret);
        }
        out.push_back(std::move(found));
    }
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(query);
    g_object_unref(service);
    return out;
}

TEST(SecretServiceKeyring, TheKeyringKeepsTheServerWhereOneAnswersElseThePrivateFile) {
    char tmpl[] = "/tmp/orvel-keyring-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    const fs::path file = root / "data" / "dev.orvel.stream" / "credentials" / "kv" / "whip-server.txt";
    auto session = testing::KeyringSession::start();
    ASSERT_TRUE(session.ok()) << session.error().full_text();
    session.value()->export_env();

    SecretServiceKeyring keyring;
    const OwnWhipServer server{"https://whip.example.org:8443/whip/s3cret-path?key=k3y", "tok_9aQ2xLm7Zp3W"};

    // 1. A bus without a Secret Service: the private file (0600) keeps them, and says so.
    {
        EXPECT_FALSE(keyring.available());
        WhipServerStore store(&keyring, commands::private_file_store());
        EXPECT_EQ(store.where(), KeptIn::File);
        auto kept = store.save(server);
        ASSERT_TRUE(kept.ok()) << kept.error().full_text();
        EXPECT_EQ(kept.value(), KeptIn::File);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    // 2. The keyring starts: a save goes there, under the program's schema, and the file's copy goes.
    ASSERT_TRUE(session.value()->start_keyring().ok());
    EXPECT_TRUE(keyring.available());
    {
        WhipServerStore store(&keyring, commands::private_file_store());
        EXPECT_EQ(store.where(), KeptIn::Keyring);
        auto kept = store.save(server);
        ASSERT_TRUE(kept.ok()) << kept.error().full_text();
        EXPECT_EQ(kept.value(), KeptIn::Keyring);
    }
    EXPECT_FALSE(fs::exists(file)) << "a copy stayed in the file";
    EXPECT_FALSE(fs::exists(root / "data" / "dev.orvel.stream" / "kv" / "whip-server.txt"));
    const auto items = items_of_schema(whip_destination_schema_name());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(whip_destination_schema_name(), "dev.orvel.stream.WhipDestination");
    // The attributes are stored in clear: they name nothing secret.
    EXPECT_EQ(items[0].attributes,
              (std::map<std::string, std::string>{{"destination", "whip-server"},
                                                  {"xdg:schema", whip_destination_schema_name()}}));
    EXPECT_EQ(items[0].label, "Orvel Stream: your WHIP server at whip.example.org:8443");
    const Json secret = Json::parse(items[0].secret);
    EXPECT_EQ(secret["whip_url"], server.whip_url);
    EXPECT_EQ(secret["bearer_token"], server.bearer_token);

    // 3. A later start of the program finds them there.
    {
        WhipServerStore store(&keyring, commands::private_file_store());
        auto found = store.load();
        ASSERT_TRUE(found.ok()) << found.error().full_text();
        ASSERT_TRUE(found.value().has_value());
        EXPECT_EQ(found.value()->second, KeptIn::Keyring);
        EXPECT_EQ(found.value()->first.whip_url, server.whip_url);
        EXPECT_EQ(found.value()->first.bearer_token, server.bearer_token);

        // 4. Forget: the item is gone.
        ASSERT_TRUE(store.forget().ok());
        EXPECT_TRUE(items_of_schema(whip_destination_schema_name()).empty());
        auto after = store.load();
        ASSERT_TRUE(after.ok());
        EXPECT_FALSE(after.value().has_value());
    }

    secret_service_disconnect();
    fs::remove_all(root);
}

}  // namespace
}  // namespace orvel::shell
