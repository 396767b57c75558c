#include "shell/app.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/kv_commands.h"
#include "commands/permissions.h"
#include "commands/tray.h"
#include "commands/whip_destination.h"
#include "core/build_config.h"
#include "core/log.h"
#include "core/secret_environment.h"
#include "shell/embedded.h"
#include "shell/secret_service_keyring.h"
#include "shell/start_switches.h"
#include "shell/tray_gtk.h"
#include "shell/url_opener.h"
#include "shell/window.h"
#include "shell/worker_pool.h"
#include "storage/kv_store.h"
#include "updater/updater_commands.h"

namespace orvel::shell {

namespace {

using commands::Json;
using commands::Runs;
using commands::Schema;

// Exit and restart for the shell and the page.
class ProcessControl {
public:
    explicit ProcessControl(std::vector<std::string> argv) : argv_(std::move(argv)) {}

    void exit(int code) {
        exit_code_ = code;
        if (gtk_main_level() > 0) {
            gtk_main_quit();
        } else {
            finish(code);
        }
    }

    // Replaces this process with a fresh start of the program, with the same arguments: the newly
    // installed version once the updater has installed one.
    Status restart() {
        std::vector<char*> args;
        for (auto& a : argv_) args.push_back(a.data());
        args.push_back(nullptr);
        std::fflush(nullptr);
        // The program starts again as it was started: with the secret variables it took out.
        EnvironmentBlock environment(environment_with_secrets());
        ::execve(updater::built_in_updater().restart_program().c_str(), args.data(), environment.get());
        return Error("restart failed: " + Error::last_os().full_text());
    }

    int exit_code() const { return exit_code_; }

    [[noreturn]] static void finish(int code) {
        std::fflush(nullptr);
        // Threads of a running stream may still be at work: the process ends under them, as
        // closing the window is meant to, instead of running destructors beneath them.
        std::_Exit(code);
    }

private:
    std::vector<std::string> argv_;
    int exit_code_ = 0;
};

class ShellTrayActions : public commands::TrayActions {
public:
    ShellTrayActions(MainWindow& window, ProcessControl& process) : window_(window), process_(process) {}
    void show_main_window() override { window_.show(); }
    void exit_app(int code) override { process_.exit(code); }

private:
    MainWindow& window_;
    ProcessControl& process_;
};

// The page's access to the shell components: URL opener, process control, app information.
void register_shell_commands(commands::Dispatcher& d, const UrlOpener& opener, ProcessControl& process,
                             MainWindow& window) {
    d.add("plugin:opener|open_url", Runs::MainThread, {{"url", Schema::string()}},
          [&opener, &window](const Json& args) -> Result<Json> {
              auto opened = opener.open(args.at("url").get_ref<const std::string&>(), window.window());
              if (!opened) return opened.error();
              return Json(nullptr);
          });
    d.add("plugin:process|exit", Runs::MainThread, {{"code", Schema::integer()}},
          [&process](const Json& args) -> Result<Json> {
              const int code = static_cast<int>(args.at("code").get<int64_t>());
              process.exit(code);
              return Json(nullptr);
          });
    d.add("plugin:process|restart", Runs::MainThread, {}, [&process](const Json&) -> Result<Json> {
        auto restarted = process.restart();
        return restarted.error();
    });
    // The updater's idea of the running version, so the page shows the version updates compare with.
    d.add("plugin:app|version", Runs::MainThread, {},
          [](const Json&) -> Result<Json> { return Json(updater::built_in_updater().current_version()); });
    d.add("plugin:app|name", Runs::MainThread, {},
          [](const Json&) -> Result<Json> { return Json(std::string(config::product_name)); });
}

// The first GTK program on a display probes its GL when it opens it (later ones find the answer
// kept on the display): it loads the GL driver (Mesa's software one, with its compiler, where
// there is no GPU) and makes test contexts, a tenth of a second and more before the window can
// exist. Started at login, this program is often that first one. Nothing here draws with GL (the
// page is drawn in software), so the probe is switched off; GTK reads the switch once, here.
bool init_gtk_without_gl(int& argc, char**& argv) {
    StartSwitches no_gl{{"GDK_GL", "disable"}};
    return gtk_init_check(&argc, &argv);
}

}  // namespace

int run_app(int argc, char** argv, commands::Publisher& publisher) {
    bool automation = false;
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        args.emplace_back(argv[i]);
        if (i > 0 && std::string_view(argv[i]) == "--automation") automation = true;
    }
    // GTK reads only its own options; ours stay untouched.
    int gtk_argc = 1;
    char* gtk_argv_storage[] = {argv[0], nullptr};
    char** gtk_argv = gtk_argv_storage;
    if (!init_gtk_without_gl(gtk_argc, gtk_argv)) {
        log::error(log::target::shell, "error while running the application: cannot open the display");
        return 1;
    }

    // Everything below lives until the process ends: worker threads and stream tasks may use it
    // up to the last instant, so none of it is ever destroyed.
    auto* process = new ProcessControl(args);
    auto* opener = new UrlOpener();
    auto* workers = new WorkerPool(4);
    auto* dispatcher = new commands::Dispatcher();
    auto* window = new MainWindow(
        *dispatcher, *workers, *opener, [process] { process->exit(0); }, MainWindow::Options{automation});
    std::shared_ptr<EventSink> app_events = window->event_sink();

    auto* stream_state = new commands::StreamState();
    auto* tray_handles = new commands::TrayHandles();
    auto* kv = new storage::KvStore();
    commands::keep_screen_choice_in(*kv);
    auto* own_server = new commands::WhipServerStore(new SecretServiceKeyring(), commands::private_file_store());
    commands::StreamDestinations destinations;
    destinations.own_server = [own_server] { return own_server->own_server(); };
    // The tooltip names the host a stream goes to; streams start and stop on the worker pool, the
    // tray lives on the main thread.
    destinations.on_stream_address = [tray_handles](std::string_view whip_url) {
        struct HostForTray {
            commands::TrayHandles* handles;
            std::string host;
        };
        g_idle_add(
            [](gpointer data) -> gboolean {
                std::unique_ptr<HostForTray> update(static_cast<HostForTray*>(data));
                update->handles->set_stream_host(update->host);
                return G_SOURCE_REMOVE;
            },
            new HostForTray{tray_handles, commands::shown_host(whip_url)});
    };
    commands::register_stream_commands(*dispatcher, publisher, app_events, *stream_state, std::move(destinations));
    commands::register_whip_destination_commands(*dispatcher, *own_server);
    commands::register_tray_commands(*dispatcher, *tray_handles);
    commands::register_kv_commands(*dispatcher, *kv);
    commands::register_permission_commands(*dispatcher);
    register_shell_commands(*dispatcher, *opener, *process, *window);
    updater::register_updater_commands(*dispatcher, updater::built_in_updater());

    // Window `main` first (it starts loading the page), then the set-up step, then the loop.
    window->open();
    auto* actions = new ShellTrayActions(*window, *process);
    auto png = find_embedded(shell_assets, std::string(commands::kTrayImageName));
    auto tray = create_tray(
        *tray_handles, png ? *png : std::span<const uint8_t>(),
        [app_events, actions](std::string_view id) { commands::handle_tray_menu(id, *app_events, *actions); });
    if (!tray) {
        log::error(log::target::shell, "Failed to setup app: {}", tray.error().full_text());
        if (window->window()) gtk_widget_destroy(GTK_WIDGET(window->window()));
        ProcessControl::finish(1);
    }
    static std::unique_ptr<Tray> kept_tray;
    kept_tray = std::move(tray.value());

    gtk_main();
    ProcessControl::finish(process->exit_code());
}

}  // namespace orvel::shell
