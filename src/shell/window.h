// Window `main`: the GTK window hosting the web view, the orvel:// scheme that serves the embedded
// page, and the bridge between the page and the command dispatcher.
//
// Page side (injected into the top frame of the app's own pages, before any page script):
//   window.__ORVEL__.invoke(name, args)  -> Promise: resolves with the command's JSON result,
//                                            rejects with its error text (a plain string)
//   window.__ORVEL__.listen(event, fn)   -> unlisten function; fn({event, payload})
// The program's message handler lives in a script world of its own, reachable only through the
// bridge's port (see assets/bridge.js and assets/bridge_world.js).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "core/events.h"
#include "shell/url_opener.h"
#include "shell/worker_pool.h"

namespace orvel::shell {

// Sent whenever window `main` gains or loses keyboard focus: {"focused": true|false}.
inline constexpr std::string_view kFocusEvent = "window://focus";

class MainWindow {
public:
    struct Options {
        bool automation = false;  // driven by WebKitWebDriver: the view is made when a session asks
    };
    using OnClosed = std::function<void()>;

    // Sets up the web context, the scheme and the bridge; no window yet. Main thread.
    MainWindow(const commands::Dispatcher& dispatcher, WorkerPool& workers, const UrlOpener& opener, OnClosed on_closed,
               Options options);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Creates the window and starts loading the page (outside automation mode). Main thread.
    void open();

    // The window, or null before it exists and after it closed.
    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }

    // Make visible, restore if minimised, give focus; nothing when there is no window.
    void show();

    // Hands an event to every listener of the page. Main thread; see MainLoopEventSink for others.
    void deliver_event(std::string_view event, const nlohmann::json& payload);

    // The event sink for the backend: safe from any thread, delivers on the main loop.
    std::shared_ptr<EventSink> event_sink();

private:
    friend struct MainWindowCallbacks;
    void open_view(bool controlled_by_automation);
    WebKitWebView* create_view(bool controlled_by_automation);
    void create_window(WebKitWebView* view);
    bool page_is_app_origin() const;

    const commands::Dispatcher& dispatcher_;
    WorkerPool& workers_;
    const UrlOpener& opener_;
    OnClosed on_closed_;
    Options options_;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::shared_ptr<MainWindow*> alive_;  // the event sink's way back here; null once destroyed
    // A page of the app is loaded in the view (set on the main thread, read by the event sink).
    std::shared_ptr<std::atomic<bool>> page_showing_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<EventSink> sink_;
};

}  // namespace orvel::shell
