/*
 * Builds a private desktop out of real server processes and drives it for a test. The start
 * routine lays out a temporary folder, then launches the bus, PipeWire, WirePlumber and, as the
 * options ask, a sound server, a ScreenCast backend and the portal, waiting for a socket or a bus
 * name before going on, except after WirePlumber. One bus connection opened on the way carries the
 * name checks, the test backend's controls and the pointer events for GNOME's dialog. Processes
 * and their names sit in two lists that share indexes. A start that fails part-way is torn down by
 * the destructor.
 */
#include "capture/pipewire/portal_desktop.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "commands/permissions.h"
#include "core/clock.h"

#ifndef ORVEL_TEST_BACKEND_PATH
#error "ORVEL_TEST_BACKEND_PATH names the test ScreenCast backend"
#endif

namespace orvel::testing {

namespace {

using namespace std::chrono_literals;

// Used three times and must agree each time: as DBusName in the .portal file, as the name awaited
// after the backend starts, and as the destination of the control calls.
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.orveltest";

// Polls every 20 ms. Readiness is tested first, so a server that is already up returns at once; a
// process that has died ends the wait early instead of using up all the seconds.
Status wait_until(const std::function<bool()>& ready, const ChildProcess& process, const std::string& what,
                  int seconds) {
    // Widened to 64 bits before multiplying: 20 s is 20,000,000,000 ns, which a 32-bit int cannot
    // hold.
    const uint64_t deadline = now_ns() + static_cast<uint64_t>(seconds) * 1'000'000'000ULL;
    while (!ready()) {
        if (!process.running()) return Error(what + " exited during start-up");
        if (now_ns() > deadline) return Error(fmt::format("{} was not ready within {} s", what, seconds));
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

// `env` with `entry` ("NAME=value") in place of any entry of the same name.
std::vector<std::string> with(std::vector<std::string> env, const std::string& entry) {
    // The name keeps its '=', so "WAYLAND_DISPLAY=wayland-orvel" gives "WAYLAND_DISPLAY=" and
    // cannot match a longer name. The entry must contain '=': without one, npos + 1 wraps to 0,
    // the name is empty and every entry matches it.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    // rfind from position 0 can match only at the start of the string, so "DISPLAY=" would leave
    // "WAYLAND_DISPLAY=" alone.
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env.push_back(entry);
    return env;
}

}  // namespace

// The order of the steps follows who connects to whom: the bus first, then PipeWire, its session
// manager and sound server, then the ScreenCast backend, and the portal last, when its backend can
// already be found on the bus.
Result<std::unique_ptr<PortalDesktop>> PortalDesktop::start(const PortalDesktopOptions& options) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/orvel-portal-XXXXXX";
    if (mkdtemp(templ) == nullptr) return Error::last_os().context("creating the desktop's folder");
    // The constructor is private, which rules out make_unique. From here on an early return
    // destroys d, and with it the servers started so far and the folder.
    auto d = std::unique_ptr<PortalDesktop>(new PortalDesktop());
    d->dir_ = templ;
    const std::string runtime = d->dir_ + "/run";
    const std::string portals = d->dir_ + "/portals";
    d->data_home_ = d->dir_ + "/data";
    // The runtime folder will hold the PipeWire and PulseAudio sockets. It is narrowed to its
    // owner below, as the XDG rules ask of XDG_RUNTIME_DIR.
    for (const auto& sub : {runtime, portals, d->data_home_, d->dir_ + "/config", d->dir_ + "/state"}) {
        std::filesystem::create_directories(sub);
    }
    ::chmod(runtime.c_str(), 0700);

    const std::string bus_socket = d->dir_ + "/bus";
    d->bus_address_ = "unix:path=" + bus_socket;
    {
        // The inner block closes the stream, so the whole file is on disk before dbus-daemon reads
        // it.
        std::ofstream conf(d->dir_ + "/bus.conf");
        // Without a portal the standard service folders are left out, so the bus finds no service
        // there that it could start on demand. The policy lets any client own any name, which the
        // servers need to claim theirs.
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig>\n  <type>session</type>\n  <listen>"
             << d->bus_address_ << "</listen>\n  <auth>EXTERNAL</auth>\n"
             << (options.portal ? "  <standard_session_servicedirs/>\n" : "")
             << "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    }
    {
        // UseIn matches the XDG_CURRENT_DESKTOP given to the servers below; that is how the portal
        // settles on this backend.
        std::ofstream portal(portals + "/orveltest.portal");
        portal << "[portal]\nDBusName=" << kBackendName
               << "\nInterfaces=org.freedesktop.impl.portal.ScreenCast;\nUseIn=orveltest\n";
    }

    // Every server sees only this folder: nothing of the machine's or the user's setup is read.
    const std::vector<std::string> env = {
        "HOME=" + d->dir_,
        "XDG_RUNTIME_DIR=" + runtime,
        "XDG_CONFIG_HOME=" + d->dir_ + "/config",
        "XDG_STATE_HOME=" + d->dir_ + "/state",
        "XDG_DATA_HOME=" + d->dir_ + "/data",
        "DBUS_SESSION_BUS_ADDRESS=" + d->bus_address_,
        "XDG_CURRENT_DESKTOP=orveltest",
        "XDG_DESKTOP_PORTAL_DIR=" + portals,
        "DISPLAY=",
        "WAYLAND_DISPLAY=",
        "PULSE_SERVER=",
        "PIPEWIRE_REMOTE=",
    };

    // With --nofork the spawned process stays the daemon itself. If it forked, the handle would
    // follow a parent that exits, and the wait below would report a failed start.
    auto bus = spawn({"/usr/bin/dbus-daemon", "--config-file=" + d->dir_ + "/bus.conf", "--nofork"}, env);
    if (!bus.ok()) return bus.error().context("starting dbus-daemon");
    // Push the process and its name together: pid_of() takes an index found in one list into the
    // other.
    d->processes_.push_back(std::move(bus.value()));
    d->names_.push_back("dbus-daemon");
    // The socket has to accept a connection before this process and the later servers can use the
    // bus.
    if (auto ready = wait_until([&] { return can_connect(bus_socket); }, d->processes_.back(), "dbus-daemon", 20);
        !ready.ok())
        return ready.error();

    GError* error = nullptr;
    // A connection to this explicit address, independent of DBUS_SESSION_BUS_ADDRESS, which
    // export_env() changes only later. The message-bus flag makes GIO register with the daemon,
    // without which the bus would not route calls.
    d->control_ = g_dbus_connection_new_for_address_sync(
        d->bus_address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (d->control_ == nullptr) {
        Error err(fmt::format("connecting to the test bus: {}", error->message));
        g_error_free(error);
        return err;
    }
    // Otherwise GIO would end the test process when the bus goes away.
    g_dbus_connection_set_exit_on_close(d->control_, FALSE);

    auto pipewire = spawn({"/usr/bin/pipewire"}, env);
    if (!pipewire.ok()) return pipewire.error().context("starting pipewire");
    d->processes_.push_back(std::move(pipewire.value()));
    d->names_.push_back("pipewire");
    if (auto ready =
            wait_until([&] { return can_connect(runtime + "/pipewire-0"); }, d->processes_.back(), "pipewire", 20);
        !ready.ok())
        return ready.error();

    // A client of PipeWire, so it starts only once PipeWire's socket accepts connections. Nothing
    // here waits for it to finish setting up.
    auto wireplumber = spawn({"/usr/bin/wireplumber"}, env);
    if (!wireplumber.ok()) return wireplumber.error().context("starting wireplumber");
    d->processes_.push_back(std::move(wireplumber.value()));
    d->names_.push_back("wireplumber");

    // The address is stored only after the socket has accepted a connection, so export_env() sets
    // PULSE_SERVER only for a server that was reachable.
    if (options.pulse) {
        auto pulse = spawn({"/usr/bin/pipewire-pulse"}, env);
        if (!pulse.ok()) return pulse.error().context("starting pipewire-pulse");
        d->processes_.push_back(std::move(pulse.value()));
        d->names_.push_back("pipewire-pulse");
        const std::string socket = runtime + "/pulse/native";
        if (auto ready = wait_until([&] { return can_connect(socket); }, d->processes_.back(), "pipewire-pulse", 20);
            !ready.ok())
            return ready.error();
        d->pulse_server_ = "unix:" + socket;
    }

    if (!options.portal) return d;

    // This branch alone fills wayland_display_, env_, width_ and height_, which
    // show_test_picture() and answer_gnome_dialog() work from.
    if (options.backend == ScreenCastBackend::Gnome) {
        d->wayland_display_ = "wayland-orvel";
        auto mutter = spawn(
            {"/usr/bin/mutter", "--headless", "--virtual-monitor", fmt::format("{}x{}", options.width, options.height),
             "--wayland", "--no-x11", "--wayland-display", d->wayland_display_},
            env);
        if (!mutter.ok()) return mutter.error().context("starting mutter");
        d->processes_.push_back(std::move(mutter.value()));
        d->names_.push_back("mutter");
        // Both interfaces are needed: the GNOME backend casts through ScreenCast, and
        // answer_gnome_dialog() moves the pointer through RemoteDesktop.
        if (auto ready = d->wait_for_name("org.gnome.Mutter.ScreenCast", 30); !ready.ok()) return ready.error();
        if (auto ready = d->wait_for_name("org.gnome.Mutter.RemoteDesktop", 30); !ready.ok()) return ready.error();

        // The backend needs mutter's display to draw its dialog, and the desktop name GNOME makes
        // the portal choose that backend. Each with() call replaces the entry already in the base
        // list.
        std::vector<std::string> gnome_env = with(env, "WAYLAND_DISPLAY=" + d->wayland_display_);
        gnome_env = with(gnome_env, "XDG_CURRENT_DESKTOP=GNOME");
        d->gnome_portal_log_ = d->dir_ + "/xdg-desktop-portal-gnome.log";
        // The shell is there only to redirect the output. exec replaces it, so the process id kept
        // is the backend's own. gnome_dialogs_opened() reads this log.
        auto gnome = spawn({"/bin/sh", "-c",
                            "exec /usr/libexec/xdg-desktop-portal-gnome --verbose >" + d->gnome_portal_log_ + " 2>&1"},
                           gnome_env);
        if (!gnome.ok()) return gnome.error().context("starting xdg-desktop-portal-gnome");
        d->processes_.push_back(std::move(gnome.value()));
        d->names_.push_back("xdg-desktop-portal-gnome");
        if (auto ready = d->wait_for_name("org.freedesktop.impl.portal.desktop.gnome", 30); !ready.ok())
            return ready.error();

        // The machine's own portal list, where GNOME's backend is found for this desktop.
        auto portal = spawn({"/usr/libexec/xdg-desktop-portal"},
                            with(gnome_env, "XDG_DESKTOP_PORTAL_DIR=/usr/share/xdg-desktop-portal/portals"));
        if (!portal.ok()) return portal.error().context("starting xdg-desktop-portal");
        d->processes_.push_back(std::move(portal.value()));
        d->names_.push_back("xdg-desktop-portal");
        if (auto ready = d->wait_for_name("org.freedesktop.portal.Desktop", 20); !ready.ok()) return ready.error();
        d->env_ = gnome_env;
        d->width_ = options.width;
        d->height_ = options.height;
        return d;
    }

    auto backend = spawn(
        {ORVEL_TEST_BACKEND_PATH, "--width", std::to_string(options.width), "--height", std::to_string(options.height),
         "--format", options.format, "--cursor-modes", std::to_string(options.cursor_modes)},
        env);
    if (!backend.ok()) return backend.error().context("starting the test ScreenCast backend");
    d->processes_.push_back(std::move(backend.value()));
    d->names_.push_back("backend");
    // The backend must own its name before the portal starts, since nothing written in this folder
    // would let the bus start it on demand.
    if (auto ready = d->wait_for_name(kBackendName, 20); !ready.ok()) return ready.error();

    auto portal = spawn({"/usr/libexec/xdg-desktop-portal"}, env);
    if (!portal.ok()) return portal.error().context("starting xdg-desktop-portal");
    d->processes_.push_back(std::move(portal.value()));
    d->names_.push_back("xdg-desktop-portal");
    if (auto ready = d->wait_for_name("org.freedesktop.portal.Desktop", 20); !ready.ok()) return ready.error();
    return d;
}

// The connection is closed while its bus still runs. Processes then go one by one from the last,
// so clients leave before the servers they use; an explicit loop is needed because a vector does
// not promise that order. The folder goes last, when the servers are done with it.
PortalDesktop::~PortalDesktop() {
    if (control_ != nullptr) {
        g_dbus_connection_close_sync(control_, nullptr, nullptr);
        g_object_unref(control_);
    }
    while (!processes_.empty()) processes_.pop_back();
    // With an error code, a folder that cannot be removed does not throw out of the destructor.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Asks the bus itself, every 20 ms, whether the name has an owner; the question does not start a
// service. A failed call counts as "not yet" and is tried again. One call may take up to 2 s, so
// the wait can run that much past its limit.
Status PortalDesktop::wait_for_name(const std::string& name, int seconds) {
    const uint64_t deadline = now_ns() + static_cast<uint64_t>(seconds) * 1'000'000'000ULL;
    for (;;) {
        GVariant* reply = g_dbus_connection_call_sync(
            control_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply != nullptr) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        if (owned) return {};
        if (now_ns() > deadline) return Error(fmt::format("{} did not appear on the bus within {} s", name, seconds));
        std::this_thread::sleep_for(20ms);
    }
}

// Gives the first process started under the name, or -1 when none was, for example
// "pipewire-pulse" on a desktop without sound.
pid_t PortalDesktop::pid_of(const std::string& name) const {
    for (size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) return processes_[i].pid();
    }
    return -1;
}

// Changes the environment of the test process itself, overwriting what was there, so it must run
// before the tested code looks for a bus, a display or its data folder. PULSE_SERVER stays as it
// was when no sound server was started.
void PortalDesktop::export_env() const {
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
    setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("WAYLAND_DISPLAY", "wayland-orveltest", 1);
    unsetenv("ORVELSTREAM_SCREEN_SOURCE");
    if (!pulse_server_.empty()) setenv("PULSE_SERVER", pulse_server_.c_str(), 1);
    // Where the window and the command line keep it: the data folder's key-value store.
    commands::keep_screen_choice_in(storage::KvStore());
}

// The out pointer chosen states the reply's type: out_u reads "(u)", out_i reads "(i)". Pass at
// most one, since a reply has a single type; with both null the reply is dropped.
Result<void> PortalDesktop::call_control(const char* method, const char* arg, uint32_t* out_u, int32_t* out_i) {
    GError* error = nullptr;
    // The argument tuple is a floating reference that the call takes over, so it is not released
    // here. A null arg sends no parameters.
    GVariant* reply = g_dbus_connection_call_sync(
        control_, kBackendName, "/org/orvel/TestControl", "org.orvel.TestControl", method,
        arg != nullptr ? g_variant_new("(s)", arg) : nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        Error err(fmt::format("{}: {}", method, error->message));
        g_error_free(error);
        return err;
    }
    if (out_u != nullptr) g_variant_get(reply, "(u)", out_u);
    if (out_i != nullptr) g_variant_get(reply, "(i)", out_i);
    g_variant_unref(reply);
    return {};
}

// Needs the GNOME desktop. The player joins the process list last, so teardown stops it before the
// compositor it draws on.
Status PortalDesktop::show_test_picture() {
    if (wayland_display_.empty()) return Error("no compositor on this desktop");
    auto player = spawn({"/usr/bin/gst-launch-1.0", "-q", "videotestsrc", "pattern=smpte", "!",
                         fmt::format("video/x-raw,width={},height={},framerate=60/1", width_, height_), "!",
                         "waylandsink", "fullscreen=true"},
                        env_);
    if (!player.ok()) return player.error().context("starting gst-launch-1.0");
    processes_.push_back(std::move(player.value()));
    names_.push_back("gst-launch");
    // The window maps within a few frames; the test looks at the picture itself.
    std::this_thread::sleep_for(1500ms);
    // spawn() succeeding does not show that the player could open the display, so a player that
    // gave up during the pause is caught here.
    if (!processes_.back().running()) return Error("the test picture's player exited");
    return {};
}

// Reads the log from the top on each call, so the result is the total since the desktop started. A
// log that cannot be opened gives 0.
int PortalDesktop::gnome_dialogs_opened() const {
    std::ifstream log(gnome_portal_log_);
    std::string line;
    int count = 0;
    // Each dialog is told to find its parent window, which a program without one cannot name.
    while (std::getline(log, line)) {
        if (line.find("Failed to associate portal window with parent window") != std::string::npos) ++count;
    }
    return count;
}

// The dialog must already be open and drawn, because the clicks go to fixed places measured from
// the monitor's middle. At 1280x720 they land on (640, 385) for the monitor's row and (852, 232)
// for Share.
Status PortalDesktop::answer_gnome_dialog() {
    // On success the caller owns the reply and has to unref it. The args are taken over by the
    // call.
    auto call = [&](const std::string& path, const char* interface, const char* method,
                    GVariant* args) -> Result<GVariant*> {
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_sync(control_, "org.gnome.Mutter.RemoteDesktop", path.c_str(), interface, method,
                                        args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply == nullptr) {
            Error err(fmt::format("{}: {}", method, error->message));
            g_error_free(error);
            return err;
        }
        return reply;
    };
    constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";
    // Created once and kept, so a second dialog is answered with the same virtual pointer.
    if (pointer_session_.empty()) {
        // Mutter makes its virtual pointer on Start; the first moves must not come before it.
        auto created =
            call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr);
        if (!created.ok()) return created.error();
        const char* path = nullptr;
        // "&o" lends a pointer into the reply, so the path is copied before the reply is released.
        g_variant_get(created.value(), "(&o)", &path);
        pointer_session_ = path;
        g_variant_unref(created.value());
        auto started = call(pointer_session_, kSession, "Start", nullptr);
        if (!started.ok()) return started.error();
        g_variant_unref(started.value());
        std::this_thread::sleep_for(300ms);
    }
    auto move_to = [&](double x, double y) -> Status {
        // Relative moves only (absolute ones need a stream): into the corner first, then there.
        for (auto [dx, dy] : {std::pair{-100000.0, -100000.0}, std::pair{x, y}}) {
            // The huge first step pushes the pointer against the top left corner whatever its
            // position. From (0, 0) a relative move equals the absolute place.
            auto moved = call(pointer_session_, kSession, "NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
            if (!moved.ok()) return moved.error();
            g_variant_unref(moved.value());
        }
        return {};
    };
    auto click = [&]() -> Status {
        // Press, then release: together they make the click, and the button is not held during the
        // next move.
        for (gboolean pressed : {gboolean(TRUE), gboolean(FALSE)}) {
            auto clicked =
                call(pointer_session_, kSession, "NotifyPointerButton", g_variant_new("(ib)", 0x110, pressed));
            if (!clicked.ok()) return clicked.error();
            g_variant_unref(clicked.value());
        }
        return {};
    };
    // The dialog sits in the middle of the monitor: the monitor's row just below its middle,
    // Share at the right end of its header bar.
    const double cx = width_ / 2.0, cy = height_ / 2.0;
    if (auto s = move_to(cx, cy + 25); !s.ok()) return s;
    std::this_thread::sleep_for(100ms);
    if (auto s = click(); !s.ok()) return s;
    // The row's selection has to reach the dialog before Share is pressed.
    std::this_thread::sleep_for(300ms);
    if (auto s = move_to(cx + 212, cy - 128); !s.ok()) return s;
    std::this_thread::sleep_for(100ms);
    return click();
}

// A failed control call leaves n at 0, so 0 means "none so far" or "no answer". Tests poll it or
// compare it with an exact count.
uint32_t PortalDesktop::dialog_count() {
    uint32_t n = 0;
    (void)call_control("DialogCount", nullptr, &n, nullptr);
    return n;
}
// The result is dropped, so a call that did not get through shows only in the test's later
// expectations.
void PortalDesktop::set_dialog_answer(const std::string& answer) {
    (void)call_control("SetDialogAnswer", answer.c_str(), nullptr, nullptr);
}
uint32_t PortalDesktop::dialogs_closed() {
    uint32_t n = 0;
    (void)call_control("DialogsClosed", nullptr, &n, nullptr);
    return n;
}
void PortalDesktop::revoke() { (void)call_control("Revoke", nullptr, nullptr, nullptr); }
// The EndCase table in the screen-cast tests points to this method and close_sessions(), so both
// must keep the signature void().
void PortalDesktop::end_streams() { (void)call_control("EndStreams", nullptr, nullptr, nullptr); }
void PortalDesktop::close_sessions() { (void)call_control("CloseSessions", nullptr, nullptr, nullptr); }
void PortalDesktop::reject_restore() { (void)call_control("RejectRestore", nullptr, nullptr, nullptr); }

}  // namespace orvel::testing
