// The bridge in-process, in a real web view on a real X server: events sent from other threads
// reach every listener, asynchronous commands run off the main thread and still resolve the page's
// promise, main-thread commands run on the main thread.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "shell/url_opener.h"
#include "shell/window.h"
#include "shell/worker_pool.h"
#include "support/desktop.h"

namespace orvel::shell {
namespace {

using commands::Json;
using commands::Runs;
using commands::Schema;

// Runs the GTK main loop until `done` holds or the limit passes.
bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Each pass handles at most one GTK event without blocking, and sleeps 1 ms only when nothing
    // was pending, so the loop neither hangs in GTK past the limit nor burns a core.
    while (!done() && std::chrono::steady_clock::now() < end)
        g_main_context_iteration(nullptr, FALSE) || (g_usleep(1000), true);
    // Asked once more, so a condition that came true during the last pass still counts although
    // the time is up.
    return done();
}

TEST(BridgeThreads, EventsFromAnyThreadAndCommandsOnTheirThreads) {
    char tmpl[] = "/tmp/orvel-bridge-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    ::setenv("XDG_DATA_HOME", tmpl, 1);
    ::setenv("XDG_CACHE_HOME", tmpl, 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto display = testing::VirtualDisplay::start(1024, 768);
    ASSERT_TRUE(display.ok()) << display.error().full_text();
    // Has to come before gtk_init_check, which picks the X server from the environment.
    display.value()->export_env();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    const std::thread::id main_thread = std::this_thread::get_id();

    commands::Dispatcher dispatcher;
    WorkerPool workers(2);
    UrlOpener opener;
    // Empty until the window exists. The handlers below capture it by reference, so they see the
    // sink assigned later.
    std::shared_ptr<EventSink> sink;
    std::vector<Json> recorded;  // touched on the main thread only
    std::vector<std::thread> emitters;
    // Guards async_off_main, since two "work" calls may run at once on the two workers.
    std::mutex threads_mutex;
    std::vector<bool> async_off_main;

    dispatcher.add("record", Runs::MainThread, {{"entry", Schema::any()}}, [&](const Json& args) -> Result<Json> {
        EXPECT_EQ(std::this_thread::get_id(), main_thread);
        recorded.push_back(args["entry"]);
        return Json(nullptr);
    });
    dispatcher.add("emit_from_threads", Runs::MainThread, {{"count", Schema::integer()}},
                   [&](const Json& args) -> Result<Json> {
                       const int count = args["count"].get<int>();
                       // Each thread takes its own copy of i, so a count of 3 sends ids 0, 1 and
                       // 2. The handler returns without joining them, leaving the main thread free
                       // to go on running its loop.
                       for (int i = 0; i < count; ++i)
                           emitters.emplace_back([&sink, i] {
                               EXPECT_TRUE(sink->emit("stream://warning", {{"id", i}, {"category", "network"}}).ok());
                           });
                       return Json(nullptr);
                   });
    dispatcher.add("work", Runs::Async, {{"n", Schema::integer()}}, [&](const Json& args) -> Result<Json> {
        {
            std::lock_guard<std::mutex> lock(threads_mutex);
            async_off_main.push_back(std::this_thread::get_id() != main_thread);
        }
        // The error's text is what the page's catch receives, as a plain string.
        if (args["n"].get<int>() < 0) return Error("negative work");
        return Json(args["n"].get<int>() * 2);
    });

    MainWindow window(
        dispatcher, workers, opener, [] {}, MainWindow::Options{});
    sink = window.event_sink();
    // Nobody to deliver to before the page is there: the sender is told.
    Status early = sink->emit("stream://warning", Json::object());
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().full_text(), "no page of the app is showing");
    window.open();
    ASSERT_NE(window.view(), nullptr);
    // The page loads only while the main loop turns, so the wait has to spin it rather than sleep.
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(window.view()); }));

    const char* script = R"JS(
      const O = window.__ORVEL__;
      O.listen('stream://warning', (e) => O.invoke('record', { entry: ['first', e.event, e.payload] }));
      O.listen('stream://warning', (e) => O.invoke('record', { entry: ['second', e.payload.id] }));
      O.invoke('work', { n: 21 }).then((v) => O.invoke('record', { entry: ['work', v] }));
      O.invoke('work', { n: -1 }).catch((e) => O.invoke('record', { entry: ['work failed', e, typeof e] }));
      O.invoke('emit_from_threads', { count: 3 });
    )JS";
    // No callback is passed, so the script's own result is dropped. What happened in the page
    // comes back through the "record" command.
    webkit_web_view_evaluate_javascript(window.view(), script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);

    // Eight entries: 3 events times 2 listeners, plus one resolved and one rejected "work" call.
    ASSERT_TRUE(spin_until([&] { return recorded.size() >= 8; })) << Json(recorded).dump();
    for (auto& t : emitters) t.join();
    int first = 0, second = 0;
    std::vector<int> ids;
    for (const auto& e : recorded) {
        if (e[0] == "first") {
            ++first;
            EXPECT_EQ(e[1], "stream://warning");
            EXPECT_EQ(e[2]["category"], "network");
            ids.push_back(e[2]["id"].get<int>());
        }
        if (e[0] == "second") ++second;
    }
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 3);
    // The threads race, so the ids may arrive in any order. Sorting checks that each came exactly
    // once.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2}));
    // The call with n = 21 resolves to 21 * 2 = 42.
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), Json::array({"work", 42})), recorded.end())
        << Json(recorded).dump();
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), Json::array({"work failed", "negative work", "string"})),
              recorded.end())
        << Json(recorded).dump();
    std::lock_guard<std::mutex> lock(threads_mutex);
    // One entry for each "work" call, the failing one included, because the thread is noted before
    // n is checked.
    EXPECT_EQ(async_off_main, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace orvel::shell
