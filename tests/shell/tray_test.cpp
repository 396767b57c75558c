/*
 * Exercises the tray logic without a real tray: the row chosen for each stream state, the menu's
 * entry table, the updates TrayHandles pushes to its items, and the effects of each menu id.
 * Recording versions of the item, sink and action interfaces append every call to a log owned by
 * the test, so one comparison checks both content and order. They hold the log by reference, so
 * each test declares it before the objects that write to it.
 */
#include "commands/tray.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel::commands {
namespace {

// States match byte for byte: another case, a stray space or an unknown word all give the Idle
// row, with start enabled and stop disabled. The last case is built with an explicit length of 5,
// so it keeps its trailing NUL and differs from "live"; a comparison that stopped at the NUL would
// wrongly accept it.
TEST(TrayRowForState, ExactLowerCaseWordsOnly) {
    const std::string dot = "\xE2\x97\x8F ";      // U+25CF and one space
    const std::string ellipsis = "\xE2\x80\xA6";  // U+2026
    const struct {
        std::string state;
        std::string status;
        bool start;
        bool stop;
    } cases[] = {
        {"live", dot + "Live", false, true},
        {"starting", dot + "Starting" + ellipsis, false, true},
        {"stopping", dot + "Stopping" + ellipsis, false, false},
        {"error", dot + "Error", true, false},
        {"idle", "Idle", true, false},
        {"", "Idle", true, false},
        {"LIVE", "Idle", true, false},
        {"Live", "Idle", true, false},
        {"live ", "Idle", true, false},
        {" live", "Idle", true, false},
        {"Starting", "Idle", true, false},
        {"stopped", "Idle", true, false},
        {std::string("live\0", 5), "Idle", true, false},
    };
    for (const auto& c : cases) {
        const TrayRow row = tray_row_for_state(c.state);
        EXPECT_EQ(std::string(row.status), c.status) << "state '" << c.state << "'";
        EXPECT_EQ(row.start_enabled, c.start) << "state '" << c.state << "'";
        EXPECT_EQ(row.stop_enabled, c.stop) << "state '" << c.state << "'";
    }
}

TEST(TrayMenu, EntriesInOrder) {
    const auto entries = tray_menu_entries();
    // Must stop the test on a mismatch, because the loop below indexes the seven expected rows by
    // the size of the returned table.
    ASSERT_EQ(entries.size(), 7u);
    const struct {
        bool separator;
        std::string id, text;
        bool enabled;
    } expected[] = {
        {false, "tray_status", "Idle", false},          {true, "", "", true},
        {false, "tray_show", "Show Window", true},      {false, "tray_start", "Start streaming", true},
        {false, "tray_stop", "Stop streaming", false},  {true, "", "", true},
        {false, "tray_quit", "Quit OrvelStream", true},
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].separator, expected[i].separator) << i;
        // Only the flag matters for a separator; the id, text and enabled values in its expected
        // row are not compared.
        if (expected[i].separator) continue;
        EXPECT_EQ(std::string(entries[i].id), expected[i].id) << i;
        EXPECT_EQ(std::string(entries[i].text), expected[i].text) << i;
        EXPECT_EQ(entries[i].enabled, expected[i].enabled) << i;
    }
    // The initial menu is the idle row.
    const TrayRow idle = tray_row_for_state("idle");
    // Entries 0, 3 and 4 are status, start and stop. Comparing them with the mapping keeps the
    // menu's fixed defaults from drifting away from what set_streaming would show for "idle".
    EXPECT_EQ(entries[0].text, idle.status);
    EXPECT_EQ(entries[3].enabled, idle.start_enabled);
    EXPECT_EQ(entries[4].enabled, idle.stop_enabled);
}

// Records what the command did to each item, in order.
struct Log {
    // One entry per call, as "start.enabled=0". All items of a test share the log, so the order
    // between items shows too.
    std::vector<std::string> calls;
};

// Logs the call before returning its result, so an update that fails still leaves its entry.
class RecordingItem : public TrayItem {
public:
    RecordingItem(std::string name, Log& log, bool fail) : name_(std::move(name)), log_(log), fail_(fail) {}
    Status set_text(std::string_view text) override {
        log_.calls.push_back(name_ + ".text=" + std::string(text));
        return fail_ ? Status(Error("widget gone")) : Status();
    }
    Status set_enabled(bool enabled) override {
        log_.calls.push_back(name_ + ".enabled=" + (enabled ? "1" : "0"));
        return fail_ ? Status(Error("widget gone")) : Status();
    }

private:
    std::string name_;
    Log& log_;
    bool fail_;
};

// Without install there are no items to update, and set_streaming reports that as an error.
TEST(TrayHandles, NotInitialized) {
    TrayHandles handles;
    auto r = handles.set_streaming("live");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full_text(), "tray not initialized");
}

// In the second round the status and start items fail, yet the expected log and the null result
// stay the same: a failed item neither stops the later updates nor reaches the caller.
TEST(TrayHandles, ThreeUpdatesInOrderEvenWhenOneFails) {
    for (bool fail : {false, true}) {
        Log log;
        TrayHandles handles;
        // Items are told apart by position (status, start, stop, then an optional tooltip); the
        // names given here are only labels for the log.
        handles.install({std::make_shared<RecordingItem>("status", log, fail),
                         std::make_shared<RecordingItem>("start", log, fail),
                         std::make_shared<RecordingItem>("stop", log, false)});
        auto r = handles.set_streaming("stopping");
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->is_null());
        EXPECT_EQ(log.calls, (std::vector<std::string>{"status.text=\xE2\x97\x8F Stopping\xE2\x80\xA6",
                                                       "start.enabled=0", "stop.enabled=0"}));
    }
}

// The tooltip names the host a stream goes to while one runs; the state rows are not touched.
TEST(TrayHandles, TheTooltipNamesTheStreamsHost) {
    EXPECT_EQ(tray_tooltip(""), "OrvelStream");
    EXPECT_EQ(tray_tooltip("whip.example.org:8443"), "OrvelStream: streaming to whip.example.org:8443");
    Log log;
    TrayHandles handles;
    // The expected log below starts with the next host, so this one is not replayed when the items
    // are installed.
    handles.set_stream_host("before.example");  // no tray yet: nothing to do
    handles.install(
        {std::make_shared<RecordingItem>("status", log, false), std::make_shared<RecordingItem>("start", log, false),
         std::make_shared<RecordingItem>("stop", log, false), std::make_shared<RecordingItem>("tooltip", log, false)});
    handles.set_stream_host("whip.example.org");
    handles.set_stream_host("");
    EXPECT_EQ(log.calls, (std::vector<std::string>{"tooltip.text=OrvelStream: streaming to whip.example.org",
                                                   "tooltip.text=OrvelStream"}));
}

// An exception thrown while the lock is held reaches the caller and also leaves the handles
// poisoned. Later updates are then refused with an error, before any item is touched.
TEST(TrayHandles, PoisonedByAFailingHolder) {
    Log log;
    TrayHandles handles;
    handles.install({std::make_shared<RecordingItem>("status", log, false),
                     std::make_shared<RecordingItem>("start", log, false),
                     std::make_shared<RecordingItem>("stop", log, false)});
    EXPECT_THROW(handles.with_lock_for_test([] { throw std::runtime_error("failed inside"); }), std::runtime_error);
    auto r = handles.set_streaming("live");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full_text(), "poisoned lock: another task failed inside");
    EXPECT_TRUE(log.calls.empty());
}

// Dumps the payload as JSON text, so an event without data is logged with "null".
class RecordingSink : public EventSink {
public:
    explicit RecordingSink(std::vector<std::string>& log) : log_(log) {}
    Status emit(std::string_view event, const nlohmann::json& payload) override {
        log_.push_back("emit " + std::string(event) + " " + payload.dump());
        return {};
    }

private:
    std::vector<std::string>& log_;
};

// exit_app only records its code, so the test process carries on after "tray_quit".
class RecordingActions : public TrayActions {
public:
    explicit RecordingActions(std::vector<std::string>& log) : log_(log) {}
    void show_main_window() override { log_.push_back("show"); }
    void exit_app(int code) override { log_.push_back("exit " + std::to_string(code)); }

private:
    std::vector<std::string>& log_;
};

// The order counts: "tray_start" emits its event before it shows the window, while "tray_stop"
// leaves the window alone. The status row, unknown ids and an empty id do nothing.
TEST(TrayMenuHandler, Table) {
    const struct {
        std::string id;
        std::vector<std::string> expected;
    } cases[] = {
        {"tray_start", {"emit tray://start null", "show"}},
        {"tray_stop", {"emit tray://stop null"}},
        {"tray_show", {"show"}},
        {"tray_quit", {"exit 0"}},
        {"tray_status", {}},
        {"something_else", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> log;
        RecordingSink sink(log);
        RecordingActions actions(log);
        handle_tray_menu(c.id, sink, actions);
        EXPECT_EQ(log, c.expected) << c.id;
    }
}

}  // namespace
}  // namespace orvel::commands
