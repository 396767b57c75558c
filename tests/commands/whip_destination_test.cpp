// The WHIP server of the user's own, without a keyring: the rules its address and token meet, what
// the page may see of it, and the private file it is kept in where no Secret Service answers (the
// keyring itself is tested against GNOME Keyring in tests/shell).
#include "commands/whip_destination.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.h"

namespace orvel::commands {
namespace {

namespace fs = std::filesystem;

TEST(WhipDestination, AddressRuleIsPublishs) {
    struct Row {
        const char* address;
        bool ok;
        std::string_view error;
    };
    const Row rows[] = {
        {"https://whip.example.org/whip/abc?key=1", true, {}},
        {"https://whip.example.org:8443/whip", true, {}},
        {"HTTPS://WHIP.EXAMPLE.ORG/", true, {}},
        {"http://localhost:8889/whip", true, {}},
        {"http://127.0.0.1:8080/whip", true, {}},
        {"http://127.9.8.7/whip", true, {}},
        {"http://[::1]:8080/whip", true, {}},
        {"http://[::ffff:127.0.0.1]/whip", true, {}},
        {"http://whip.example.org/whip", false, kAddressNotSecure},
        {"http://192.168.1.20:8080/whip", false, kAddressNotSecure},
        {"http://localhost.example.org/whip", false, kAddressNotSecure},
        {"whip.example.org/whip", false, kAddressNotUrl},
        {"ftp://whip.example.org/whip", false, kAddressNotUrl},
        {"https://", false, kAddressNotUrl},
        {"not an address", false, kAddressNotUrl},
        {"", false, kAddressNotUrl},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        const Status checked = check_whip_server_address(row.address);
        EXPECT_EQ(checked.ok(), row.ok);
        if (!row.ok) {
            EXPECT_EQ(checked.error().full_text(), row.error);
        }
    }
}

TEST(WhipDestination, TokenRule) {
    for (const char* ok : {"", "tok_9aQ2xLm7Zp3W", "eyJhbGciOi.J9.x-y_z~+/="})
        EXPECT_TRUE(check_bearer_token(ok).ok()) << ok;
    for (const char* bad : {"two words", "tab\there", "line\nbreak", "na\xC3\xAFve"}) {
        const Status checked = check_bearer_token(bad);
        ASSERT_FALSE(checked.ok()) << bad;
        EXPECT_EQ(checked.error().full_text(), kTokenNotUsable);
    }
}

TEST(WhipDestination, TheHostIsAllThatIsShown) {
    const std::pair<const char*, const char*> rows[] = {
        {"https://whip.example.org/whip/s3cret?key=k3y", "whip.example.org"},
        {"https://whip.example.org:443/whip", "whip.example.org"},
        {"https://whip.example.org:8443/whip", "whip.example.org:8443"},
        {"http://127.0.0.1:80/whip", "127.0.0.1"},
        {"http://127.0.0.1:8889/whip", "127.0.0.1:8889"},
        {"https://user:pass@whip.example.org/", "whip.example.org"},
        {"http://[::1]:9000/w", "[::1]:9000"},
        {"not an address", ""},
    };
    for (const auto& [url, host] : rows) EXPECT_EQ(shown_host(url), host) << url;

    const Json view =
        whip_destination_view(OwnWhipServer{"https://whip.example.org/whip/s3cret", "tok_9aQ2"}, KeptIn::Keyring);
    EXPECT_EQ(view, (Json{{"saved", true}, {"host", "whip.example.org"}, {"token_set", true}, {"kept_in", "keyring"}}));
    EXPECT_EQ(whip_destination_view(std::nullopt, KeptIn::File), (Json{{"saved", false}, {"kept_in", "file"}}));
}

class WithoutKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvel-whip-destination-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path app_dir() const { return root_ / "data" / "dev.orvel.stream"; }
    fs::path file() const { return app_dir() / "credentials" / "kv" / "whip-server.txt"; }

    fs::path root_;
    WhipServerStore store_{nullptr, private_file_store()};
    Dispatcher dispatcher_;
};

// No Secret Service: the settings go into a private file (folder 0700, file 0600) that the page's
// own key-value commands cannot reach, and the view says where they are.
TEST_F(WithoutKeyring, KeptInAPrivateFileTheCommandsShowOnlyTheHost) {
    register_whip_destination_commands(dispatcher_, store_);
    EXPECT_EQ(dispatcher_.invoke("get_whip_destination", Json::object()).value(),
              (Json{{"saved", false}, {"kept_in", "file"}}));

    const Json saved = dispatcher_
                           .invoke("save_whip_destination", {{"whip_url", "https://whip.example.org/whip/s3cret"},
                                                             {"bearer_token", "tok_9aQ2xLm7"}})
                           .value();
    EXPECT_EQ(saved, (Json{{"saved", true}, {"host", "whip.example.org"}, {"token_set", true}, {"kept_in", "file"}}));
    ASSERT_TRUE(fs::exists(file()));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((app_dir() / "credentials").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(storage::KvStore().get(WhipServerStore::kFileKey).value(), Json(nullptr))
        << "the page's store must not hold it";

    auto own = store_.own_server();
    ASSERT_TRUE(own.ok()) << own.error().full_text();
    EXPECT_EQ(own.value().whip_url, "https://whip.example.org/whip/s3cret");
    EXPECT_EQ(own.value().bearer_token, "tok_9aQ2xLm7");
    EXPECT_EQ(dispatcher_.invoke("get_whip_destination", Json::object()).value(), saved);

    EXPECT_EQ(dispatcher_.invoke("forget_whip_destination", Json::object()).value(),
              (Json{{"saved", false}, {"kept_in", "file"}}));
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_FALSE(store_.own_server().ok());
    EXPECT_EQ(store_.own_server().error().full_text(), kNothingSaved);
}

// A save the rules refuse keeps what was there; the texts name neither address nor token.
TEST_F(WithoutKeyring, RefusedSavesKeepWhatWasThere) {
    register_whip_destination_commands(dispatcher_, store_);
    ASSERT_TRUE(dispatcher_
                    .invoke("save_whip_destination",
                            {{"whip_url", "https://whip.example.org/whip/first"}, {"bearer_token", ""}})
                    .ok());
    struct Row {
        const char* url;
        const char* token;
        std::string_view error;
    };
    const Row rows[] = {
        {"http://whip.example.org/whip/s3cret", "", kAddressNotSecure},
        {"whip.example.org/whip/s3cret", "", kAddressNotUrl},
        {"https://whip.example.org/whip/s3cret", "tok en", kTokenNotUsable},
    };
    for (const Row& row : rows) {
        auto r = dispatcher_.invoke("save_whip_destination", {{"whip_url", row.url}, {"bearer_token", row.token}});
        ASSERT_FALSE(r.ok()) << row.url;
        EXPECT_EQ(r.error().full_text(), row.error);
    }
    EXPECT_EQ(store_.own_server().value().whip_url, "https://whip.example.org/whip/first");
    EXPECT_EQ(store_.own_server().value().bearer_token, "");
}

// What is found in the file is checked again: one edited by hand to plain http elsewhere, or not
// readable at all, is never streamed to.
TEST_F(WithoutKeyring, AFileThatBreaksTheRulesIsNotUsed) {
    const std::string contents[] = {
        R"({"whip_url": "http://whip.example.org/whip", "bearer_token": "t"})",
        R"({"whip_url": "https://whip.example.org/whip", "bearer_token": "a b"})",
        R"({"bearer_token": "t"})",
        "not json",
    };
    for (const std::string& text : contents) {
        ASSERT_TRUE(private_file_store().set(WhipServerStore::kFileKey, text).ok());
        auto own = store_.own_server();
        ASSERT_FALSE(own.ok()) << text;
        EXPECT_EQ(own.error().full_text(), kUnreadable);
    }
}

}  // namespace
}  // namespace orvel::commands
