#include "shell/window.h"

#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <utility>

#include "core/bounded_json.h"
#include "core/build_config.h"
#include "core/log.h"
#include "core/printable_text.h"
#include "shell/app_scheme.h"
#include "shell/app_url.h"
#include "shell/embedded.h"
#include "shell/start_switches.h"
#include "storage/app_data.h"

namespace orvel::shell {

namespace {

using Json = nlohmann::json;

constexpr int kInitialWidth = 680;
constexpr int kInitialHeight = 600;
constexpr int kMinWidth = 620;
constexpr int kMinHeight = 600;
constexpr const char* kHandlerName = "orvel";
// The script world that holds the program's message handler; see assets/bridge_world.js.
constexpr const char* kBridgeWorld = "orvel-bridge";
// A message from the page is a command and its arguments; nothing a page needs comes near these.
constexpr JsonLimits kMessageLimits{1 << 20, 64};
// One console line of the page in the program's log.
constexpr size_t kMaxPageLogLine = 8192;

std::string to_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Every reply is one JSON text the page's bridge unpacks: {"ok":true,"value":…} or
// {"ok":false,"error":"…"}; so a rejection carries the plain error string, nothing else.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* ctx, const Result<Json>& result) {
    Json out = Json::object();
    out["ok"] = result.ok();
    if (result.ok()) {
        out["value"] = result.value();
    } else {
        out["error"] = result.error().full_text();
    }
    JSCValue* value = jsc_value_new_string(ctx, to_text(out).c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

struct AsyncReply {
    WebKitScriptMessageReply* reply;
    JSCContext* ctx;
    Result<Json> result;
};

gboolean finish_async_reply(gpointer data) {
    auto* r = static_cast<AsyncReply*>(data);
    send_reply(r->reply, r->ctx, r->result);
    webkit_script_message_reply_unref(r->reply);
    g_object_unref(r->ctx);
    delete r;
    return G_SOURCE_REMOVE;
}

// Delivers events on the main loop, whichever thread sent them. While no page of the app is
// showing (before the first load, after the window closed) there is nobody to deliver to: the
// event is dropped and the sender told so.
class MainLoopEventSink : public EventSink {
public:
    MainLoopEventSink(std::shared_ptr<MainWindow*> target, std::shared_ptr<const std::atomic<bool>> page_showing)
        : target_(target), page_showing_(std::move(page_showing)) {}
    Status emit(std::string_view event, const nlohmann::json& payload) override {
        if (!page_showing_->load()) return Error("no page of the app is showing");
        auto* job = new Job{target_, std::string(event), payload};
        g_idle_add(
            [](gpointer data) -> gboolean {
                std::unique_ptr<Job> j(static_cast<Job*>(data));
                if (auto shared = j->target.lock(); shared && *shared) (*shared)->deliver_event(j->event, j->payload);
                return G_SOURCE_REMOVE;
            },
            job);
        return {};
    }

private:
    struct Job {
        std::weak_ptr<MainWindow*> target;
        std::string event;
        nlohmann::json payload;
    };
    std::weak_ptr<MainWindow*> target_;
    std::shared_ptr<const std::atomic<bool>> page_showing_;
};

bool is_blank(std::string_view uri) { return uri == "about:blank" || uri == "about:srcdoc"; }

}  // namespace

struct MainWindowCallbacks {
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self_ptr) {
        auto* self = static_cast<MainWindow*>(self_ptr);
        JSCContext* ctx = jsc_value_get_context(value);
        if (!self->page_is_app_origin()) {
            log::warn(log::target::shell, "refused a command from a page outside the app");
            send_reply(reply, ctx, Error("commands are only available to the app's own pages"));
            return TRUE;
        }
        Result<Json> parsed = Error("malformed command message");
        if (jsc_value_is_string(value)) {
            gchar* text = jsc_value_to_string(value);
            parsed = parse_bounded_json(text ? text : "", kMessageLimits);
            g_free(text);
        }
        if (!parsed.ok()) {
            send_reply(reply, ctx, parsed.error());
            return TRUE;
        }
        Json message = std::move(parsed).value();
        if (message.is_object() && message.contains("log") && message["log"].is_string()) {
            page_log(message["log"].get<std::string>(), message.value("text", std::string()));
            send_reply(reply, ctx, Json(nullptr));
            return TRUE;
        }
        if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
            send_reply(reply, ctx, Error("malformed command message"));
            return TRUE;
        }
        std::string name = message["cmd"].get<std::string>();
        Json args = message.contains("args") ? std::move(message["args"]) : Json::object();
        const auto runs = self->dispatcher_.runs(name);
        if (runs != commands::Runs::Async) {
            // Main-thread commands (and unknown names, which the dispatcher rejects) run right here.
            send_reply(reply, ctx, self->dispatcher_.invoke(name, args));
            return TRUE;
        }
        webkit_script_message_reply_ref(reply);
        g_object_ref(ctx);
        const commands::Dispatcher* dispatcher = &self->dispatcher_;
        self->workers_.post([dispatcher, name = std::move(name), args = std::move(args), reply, ctx] {
            auto* done = new AsyncReply{reply, ctx, dispatcher->invoke(name, args)};
            g_idle_add(finish_async_reply, done);
        });
        return TRUE;
    }

    // A console line of the page, at the level its console method stands for.
    static void page_log(const std::string& method, const std::string& text) {
        log::Level level = log::Level::Info;
        if (method == "debug") level = log::Level::Debug;
        if (method == "warn") level = log::Level::Warn;
        if (method == "error") level = log::Level::Error;
        log::log(level, log::target::page, "{}", printable_text(text, kMaxPageLogLine));
    }

    // A failed load would otherwise show the view's own error page, which quotes the failed
    // address and its error as markup inside whatever origin the view is in.
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
        log::debug(log::target::shell, "load failed: {}: {}", redacted_address(uri ? uri : ""),
                   error ? error->message : "unknown error");
        return TRUE;
    }

    static void on_active_changed(GObject* window, GParamSpec*, gpointer self_ptr) {
        auto* self = static_cast<MainWindow*>(self_ptr);
        const bool focused = gtk_window_is_active(GTK_WINDOW(window)) != FALSE;
        self->deliver_event(kFocusEvent, Json{{"focused", focused}});
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self_ptr) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* self = static_cast<MainWindow*>(self_ptr);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string uri = raw ? raw : "";
        const bool clicked =
            webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        // 1 is the left button; 0 is a link activated from the keyboard.
        const guint button = webkit_navigation_action_get_mouse_button(action);
        const bool primary = button == 0 || button == 1;
        const bool ctrl_or_shift =
            (webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
        const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;

        // Links meant for a new window, or clicked with Ctrl or Shift, go to the system's handler.
        if (clicked && primary && (new_window || ctrl_or_shift) && is_openable_url(uri)) {
            webkit_policy_decision_ignore(decision);
            (void)self->opener_.open(uri, self->window_);
            return TRUE;
        }
        if (!new_window && (is_app_url(uri) || is_blank(uri))) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // The view never leaves the app's origin and never opens a second window. A plain click on
        // an outside link opens it in the system's handler instead.
        webkit_policy_decision_ignore(decision);
        log::debug(log::target::shell, "navigation refused: {}", redacted_address(uri));
        if (clicked && primary && is_openable_url(uri)) (void)self->opener_.open(uri, self->window_);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
        auto* self = static_cast<MainWindow*>(self_ptr);
        if (event == WEBKIT_LOAD_COMMITTED) self->page_showing_->store(self->page_is_app_origin());
    }

    static void on_window_destroy(GtkWidget*, gpointer self_ptr) {
        auto* self = static_cast<MainWindow*>(self_ptr);
        self->page_showing_->store(false);
        self->window_ = nullptr;
        self->view_ = nullptr;
        if (self->on_closed_) self->on_closed_();
    }

    static GtkWidget* on_automation_create_view(WebKitAutomationSession*, gpointer self_ptr) {
        auto* self = static_cast<MainWindow*>(self_ptr);
        if (self->view_) return GTK_WIDGET(self->view_);
        self->open_view(true);
        return GTK_WIDGET(self->view_);
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "orvelstream");
        unsigned major = 0, minor = 0, micro = 0;
        std::sscanf(std::string(config::version).c_str(), "%u.%u.%u", &major, &minor, &micro);
        webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                            static_cast<guint64>(micro));
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self_ptr);
    }
};

MainWindow::MainWindow(const commands::Dispatcher& dispatcher, WorkerPool& workers, const UrlOpener& opener,
                       OnClosed on_closed, Options options)
    : dispatcher_(dispatcher), workers_(workers), opener_(opener), on_closed_(std::move(on_closed)), options_(options) {
    // The page's local storage and caches live with the program's other data, under its own
    // identifier, and persist across launches.
    // Local storage holds what the page and its service client keep, so both folders are private
    // to the user: WebKit itself creates what it writes there readable by everyone.
    std::string data_dir;
    if (auto dir = storage::app_data_dir()) data_dir = (dir.value() / "webview").string();
    const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + std::string(config::app_id) + "/webview";
    for (const std::string& dir : {data_dir, cache_dir}) {
        if (dir.empty()) continue;
        if (auto made = storage::make_private_dir(dir); !made)
            log::warn(log::target::shell, "cannot create {}: {}", dir, made.error().full_text());
    }
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // A secure origin, so the page gets the platform's secure-context features (crypto.subtle, …).
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
    register_app_scheme(context_, content_security_policy(config::service_url));

    // Both halves of the bridge go into the top frame of the app's own pages only: the handler
    // and its relay in a world of their own, the page's API in the page's world.
    content_ = webkit_user_content_manager_new();
    const char* allow[] = {"orvel://app/*", nullptr};
    const struct {
        const char* file;
        const char* world;  // null: the page's own
    } scripts[] = {{"bridge_world.js", kBridgeWorld}, {"bridge.js", nullptr}};
    for (const auto& s : scripts) {
        auto bytes = find_embedded(shell_assets, s.file);
        if (!bytes) continue;
        const std::string source(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        WebKitUserScript* script =
            s.world
                ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, s.world, allow, nullptr)
                : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName, kBridgeWorld);
    g_signal_connect(content_, "script-message-with-reply-received::orvel", G_CALLBACK(MainWindowCallbacks::on_message),
                     this);

    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(MainWindowCallbacks::on_automation_started), this);
    }
    alive_ = std::make_shared<MainWindow*>(this);
    sink_ = std::make_shared<MainLoopEventSink>(alive_, page_showing_);
}

MainWindow::~MainWindow() {
    // Events still queued for the main loop find no window and are dropped.
    page_showing_->store(false);
    *alive_ = nullptr;
}

std::shared_ptr<EventSink> MainWindow::event_sink() { return sink_; }

void MainWindow::open() {
    if (options_.automation || window_) return;
    open_view(false);
}

// The view launches the web engine's processes, which take two switches from the environment
// they start with:
// - The page is a small form whose scripts run for moments at a time. JavaScriptCore's compilers
//   would cost the web process about 7 MB (their code, data and threads) for no speed a user could
//   notice: its interpreter alone runs the page.
// - The web process opens the display with GTK too, and so probes its GL as this program would
//   have (see app.cpp): the GLX driver loaded and test contexts made, about 70 ms of its start
//   before it can draw the page, for a GL that GTK never uses there (the engine draws the page in
//   software and reaches the driver through EGL, not GTK).
void MainWindow::open_view(bool controlled_by_automation) {
    StartSwitches for_the_web_process{{"JSC_useJIT", "0"}, {"GDK_GL", "disable"}};
    create_window(create_view(controlled_by_automation));
}

WebKitWebView* MainWindow::create_view(bool controlled_by_automation) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The page is a small form that software draws in no time. Composited in hardware it cost the
    // web process about 90 MB more (a GL context, its buffers and threads; Mesa's software
    // renderer where there is no GPU) and, under load, seconds before the first screen showed.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                              content_, "settings", settings, "is-controlled-by-automation",
                                              controlled_by_automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(MainWindowCallbacks::on_decide_policy), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(MainWindowCallbacks::on_load_failed), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(MainWindowCallbacks::on_load_changed), this);
    return view;
}

void MainWindow::create_window(WebKitWebView* view) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window_ = GTK_WINDOW(window);
    view_ = view;
    gtk_window_set_title(window_, std::string(config::product_name).c_str());
    gtk_window_set_default_size(window_, kInitialWidth, kInitialHeight);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, TRUE);
    gtk_window_set_decorated(window_, TRUE);
    gtk_window_set_deletable(window_, TRUE);
    gtk_window_set_skip_taskbar_hint(window_, FALSE);
    gtk_window_set_keep_above(window_, FALSE);
    gtk_window_set_position(window_, GTK_WIN_POS_NONE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(MainWindowCallbacks::on_window_destroy), this);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(MainWindowCallbacks::on_active_changed), this);
    webkit_web_view_load_uri(view, kStartUrl);
    gtk_widget_show_all(window);
    gtk_window_present(window_);
}

void MainWindow::show() {
    if (!window_) return;
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
}

bool MainWindow::page_is_app_origin() const {
    if (!view_) return false;
    const char* uri = webkit_web_view_get_uri(view_);
    return uri && is_app_url(uri);
}

void MainWindow::deliver_event(std::string_view event, const nlohmann::json& payload) {
    if (!page_is_app_origin()) {
        log::debug(log::target::shell, "event {} dropped: no page of the app is showing", event);
        return;
    }
    log::debug(log::target::shell, "event {} to the page", event);
    // Event and payload travel as arguments of a fixed function body, never as script text.
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "event", "s", std::string(event).c_str());
    g_variant_dict_insert(&args, "payload", "s", to_text(payload).c_str());
    constexpr std::string_view body = "__orvelDeliver(event, payload)";
    webkit_web_view_call_async_javascript_function(view_, body.data(), static_cast<gssize>(body.size()),
                                                   g_variant_dict_end(&args), kBridgeWorld, nullptr, nullptr, nullptr,
                                                   nullptr);
}

}  // namespace orvel::shell
