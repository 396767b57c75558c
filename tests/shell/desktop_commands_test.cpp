// The desktop commands as the page reaches them: through the dispatcher, by name, with JSON.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/dispatcher.h"
#include "commands/kv_commands.h"
#include "commands/permissions.h"
#include "commands/tray.h"

namespace orvel::commands {
namespace {

namespace fs = std::filesystem;

// A tray item without a desktop: it keeps the last text and enabled state it was given, for the
// test to read back.
class NullItem : public TrayItem {
public:
    Status set_text(std::string_view t) override {
        text = t;
        return {};
    }
    Status set_enabled(bool e) override {
        enabled = e;
        return {};
    }
    std::string text;
    bool enabled = false;
};

TEST(DesktopCommands, ThroughTheDispatcher) {
    char tmpl[] = "/tmp/orvel-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path app = tmpl;
    // The store asks this callback for its folder, so its data stays in the temporary directory
    // removed at the end.
    storage::KvStore store([app]() -> Result<fs::path> { return app; });
    // Holds no items until install() below, which is why the table expects "tray not initialized"
    // for a valid state.
    TrayHandles tray;
    Dispatcher d;
    register_kv_commands(d, store);
    register_tray_commands(d, tray);
    register_permission_commands(d);

    for (const char* name : {"kv_get", "kv_set", "kv_remove", "set_tray_streaming", "check_screen_permission",
                             "request_screen_permission", "open_screen_recording_settings"}) {
        EXPECT_EQ(d.runs(name), Runs::MainThread) << name;
    }

    // The rows run in order against one store: the key is absent, set, read back, removed, then
    // absent again. A missing key reads as null and is not an error.
    const struct {
        std::string name;
        Json args;
        bool ok;
        Json result;      // when ok
        std::string err;  // when not ok
    } cases[] = {
        {"check_screen_permission", nullptr, true, true, ""},
        {"check_screen_permission", Json::object(), true, true, ""},
        {"request_screen_permission", Json::object(), true, true, ""},
        {"open_screen_recording_settings", Json::object(), true, nullptr, ""},
        {"set_tray_streaming", {{"state", "live"}}, false, nullptr, "tray not initialized"},
        {"kv_get", {{"key", "sb-x-auth-token"}}, true, nullptr, ""},
        {"kv_set", {{"key", "sb-x-auth-token"}, {"value", "{\"a\":1}"}}, true, nullptr, ""},
        {"kv_get", {{"key", "sb-x-auth-token"}}, true, "{\"a\":1}", ""},
        {"kv_remove", {{"key", "sb-x-auth-token"}}, true, nullptr, ""},
        {"kv_get", {{"key", "sb-x-auth-token"}}, true, nullptr, ""},
        {"kv_set", {{"key", "k"}}, false, nullptr, ""},
        {"kv_get", {{"key", 5}}, false, nullptr, ""},
        {"kv_get", Json::object(), false, nullptr, ""},
        {"set_tray_streaming", Json::object(), false, nullptr, ""},
    };
    for (const auto& c : cases) {
        auto r = d.invoke(c.name, c.args);
        // Stops at the first mismatch, since later rows depend on what earlier ones stored. The
        // message reads the value or the error according to which one the result holds.
        ASSERT_EQ(r.ok(), c.ok) << c.name << " " << c.args.dump() << " "
                                << (r.ok() ? r->dump() : r.error().full_text());
        if (c.ok) {
            EXPECT_EQ(*r, c.result) << c.name;
        } else if (!c.err.empty()) {
            EXPECT_EQ(r.error().full_text(), c.err);
        } else {
            // Argument errors come from the dispatcher's decoder and name the argument.
            EXPECT_NE(r.error().full_text().find("invalid args"), std::string::npos) << r.error().full_text();
        }
    }

    auto status = std::make_shared<NullItem>(), start = std::make_shared<NullItem>(),
         stop = std::make_shared<NullItem>();
    // The handles take shared pointers, so the test still sees what the command does to the items.
    tray.install({status, start, stop});
    auto r = d.invoke("set_tray_streaming", {{"state", "starting"}});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_null());
    // The bytes are UTF-8 for a black circle (U+25CF) and an ellipsis (U+2026).
    EXPECT_EQ(status->text, "\xE2\x97\x8F Starting\xE2\x80\xA6");
    EXPECT_FALSE(start->enabled);
    // Items begin disabled, so true here shows that the command switched this one on.
    EXPECT_TRUE(stop->enabled);
    fs::remove_all(app);
}

}  // namespace
}  // namespace orvel::commands
