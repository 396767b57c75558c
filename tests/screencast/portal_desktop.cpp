/*
 * Builds a private desktop session in a temporary folder: a D-Bus daemon, PipeWire with its
 * session manager and, if asked for, a PulseAudio server and the desktop portal with a test
 * ScreenCast backend. start() brings the servers up in order of dependence and, for nearly all of
 * them, waits until a socket answers or a bus name is owned. The connection it opens to the
 * private bus serves both those name checks and the later calls that steer the backend.
 * export_env() then points the calling process at the session, and the destructor takes it all
 * down.
 */
#include "screencast/portal_desktop.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/clock.h"

#ifndef ORVEL_TEST_BACKEND_PATH
#error "ORVEL_TEST_BACKEND_PATH names the test ScreenCast backend"
#endif

namespace orvel::testing {

namespace {

using namespace std::chrono_literals;

// The backend's bus name, used in the .portal file, in the wait for the backend and in each
// control call. The backend program has to claim this same name.
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.orveltest";

// Polls every 20 ms. Readiness is tested first, so a server that answers is accepted at once, and
// one that has died is reported right away instead of after the full time.
Status wait_until(const std::function<bool()>& ready, const ChildProcess& process, const std::string& what,
                  int seconds) {
    const uint64_t deadline = now_ns() + static_cast<uint64_t>(seconds) * 1'000'000'000ULL;
    while (!ready()) {
        if (!process.running()) return Error(what + " exited during start-up");
        if (now_ns() > deadline) return Error(fmt::format("{} was not ready within {} s", what, seconds));
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<PortalDesktop>> PortalDesktop::start(const PortalDesktopOptions& options) {
    char templ[] = "/tmp/orvel-portal-XXXXXX";
    if (mkdtemp(templ) == nullptr) return Error::last_os().context("creating the desktop's folder");
    // From here on, an early return destroys `d`, which also drops the servers started so far and
    // deletes the folder.
    auto d = std::unique_ptr<PortalDesktop>(new PortalDesktop());
    d->dir_ = templ;
    const std::string runtime = d->dir_ + "/run";
    const std::string portals = d->dir_ + "/portals";
    d->data_home_ = d->dir_ + "/data";
    for (const auto& sub : {runtime, portals, d->data_home_, d->dir_ + "/config", d->dir_ + "/state"}) {
        std::filesystem::create_directories(sub);
    }
    ::chmod(runtime.c_str(), 0700);

    const std::string bus_socket = d->dir_ + "/bus";
    d->bus_address_ = "unix:path=" + bus_socket;
    {
        // The block closes the file, and so writes it out, before the daemon reads it. The
        // standard service folders are listed only when a portal is wanted, as they let the bus
        // start installed services by name.
        std::ofstream conf(d->dir_ + "/bus.conf");
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig>\n  <type>session</type>\n  <listen>"
             << d->bus_address_ << "</listen>\n  <auth>EXTERNAL</auth>\n"
             << (options.portal ? "  <standard_session_servicedirs/>\n" : "")
             << "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    }
    {
        // `UseIn` has to match XDG_CURRENT_DESKTOP below, and the file has to lie in the folder
        // XDG_DESKTOP_PORTAL_DIR names. That is how the portal comes to choose this backend.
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

    // --nofork keeps the daemon as the direct child, so the process being watched is the daemon
    // itself and not a parent that exits at once.
    auto bus = spawn({"/usr/bin/dbus-daemon", "--config-file=" + d->dir_ + "/bus.conf", "--nofork"}, env);
    if (!bus.ok()) return bus.error().context("starting dbus-daemon");
    d->processes_.push_back(std::move(bus.value()));
    // names_ and processes_ run in parallel: each push to one is paired with a push to the other,
    // and pid_of relies on equal indexes.
    d->names_.push_back("dbus-daemon");
    if (auto ready = wait_until([&] { return can_connect(bus_socket); }, d->processes_.back(), "dbus-daemon", 20);
        !ready.ok())
        return ready.error();

    GError* error = nullptr;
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
    // Keeps GDBus from ending the test process when the private bus goes away.
    g_dbus_connection_set_exit_on_close(d->control_, FALSE);

    auto pipewire = spawn({"/usr/bin/pipewire"}, env);
    if (!pipewire.ok()) return pipewire.error().context("starting pipewire");
    d->processes_.push_back(std::move(pipewire.value()));
    d->names_.push_back("pipewire");
    if (auto ready = wait_until([&] { return can_connect(runtime + "/pipewire-0"); }, d->processes_.back(),
                                "pipewire", 20);
        !ready.ok())
        return ready.error();

    // A client of PipeWire, so it starts only once that socket accepts connections.
    auto wireplumber = spawn({"/usr/bin/wireplumber"}, env);
    if (!wireplumber.ok()) return wireplumber.error().context("starting wireplumber");
    d->processes_.push_back(std::move(wireplumber.value()));
    d->names_.push_back("wireplumber");

    if (options.pulse) {
        auto pulse = spawn({"/usr/bin/pipewire-pulse"}, env);
        if (!pulse.ok()) return pulse.error().context("starting pipewire-pulse");
        d->processes_.push_back(std::move(pulse.value()));
        d->names_.push_back("pipewire-pulse");
        const std::string socket = runtime + "/pulse/native";
        if (auto ready = wait_until([&] { return can_connect(socket); }, d->processes_.back(), "pipewire-pulse", 20);
            !ready.ok())
            return ready.error();
        // Set only when this server was asked for. If it stays empty, export_env leaves
        // PULSE_SERVER as it is.
        d->pulse_server_ = "unix:" + socket;
    }

    // Without the portal the session is complete here, with no backend to answer the control
    // calls.
    if (!options.portal) return d;

    auto backend = spawn({ORVEL_TEST_BACKEND_PATH, "--width", std::to_string(options.width), "--height",
                          std::to_string(options.height), "--format", options.format, "--cursor-modes",
                          std::to_string(options.cursor_modes)},
                         env);
    if (!backend.ok()) return backend.error().context("starting the test ScreenCast backend");
    d->processes_.push_back(std::move(backend.value()));
    d->names_.push_back("backend");
    // The backend has to own its name before the portal starts, so that the portal finds it
    // already on the bus.
    if (auto ready = d->wait_for_name(kBackendName, 20); !ready.ok()) return ready.error();

    auto portal = spawn({"/usr/libexec/xdg-desktop-portal"}, env);
    if (!portal.ok()) return portal.error().context("starting xdg-desktop-portal");
    d->processes_.push_back(std::move(portal.value()));
    d->names_.push_back("xdg-desktop-portal");
    if (auto ready = d->wait_for_name("org.freedesktop.portal.Desktop", 20); !ready.ok()) return ready.error();
    return d;
}

PortalDesktop::~PortalDesktop() {
    // Null when start() failed before it connected to the bus.
    if (control_ != nullptr) {
        g_dbus_connection_close_sync(control_, nullptr, nullptr);
        g_object_unref(control_);
    }
    while (!processes_.empty()) processes_.pop_back();
    // The sockets and the servers' data lie in this folder, so it goes last. Passing an error code
    // keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Asks the bus itself who owns the name. A call that fails counts as not owned yet and is tried
// again. The deadline is looked at after each call, and a call may take up to 2 s, so the wait can
// run over by about that much.
Status PortalDesktop::wait_for_name(const std::string& name, int seconds) {
    const uint64_t deadline = now_ns() + static_cast<uint64_t>(seconds) * 1'000'000'000ULL;
    for (;;) {
        GVariant* reply = g_dbus_connection_call_sync(control_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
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

// Takes the names given in start(), such as `pipewire` or `backend`. A server that was not asked
// for gives -1, which must not be handed on to kill().
pid_t PortalDesktop::pid_of(const std::string& name) const {
    for (size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) return processes_[i].pid();
    }
    return -1;
}

// Changes the environment of the calling process, so it belongs before any threads that might read
// the environment. The old values are not kept or restored.
void PortalDesktop::export_env() const {
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
    setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("WAYLAND_DISPLAY", "wayland-orveltest", 1);
    unsetenv("ORVELSTREAM_SCREEN_SOURCE");
    if (!pulse_server_.empty()) setenv("PULSE_SERVER", pulse_server_.c_str(), 1);
}

// Sends one request to the backend and waits up to 5 s for the reply. At most one of the two out
// pointers may be set, since the reply holds a single value and is unpacked as exactly that type.
// On failure neither is written, so callers see the value they started with.
Result<void> PortalDesktop::call_control(const char* method, const char* arg, uint32_t* out_u, int32_t* out_i) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(control_, kBackendName, "/org/orvel/TestControl",
                                                  "org.orvel.TestControl", method,
                                                  arg != nullptr ? g_variant_new("(s)", arg) : nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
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

// A failed call also gives 0, so 0 alone does not prove that the backend answered.
uint32_t PortalDesktop::dialog_count() {
    uint32_t n = 0;
    (void)call_control("DialogCount", nullptr, &n, nullptr);
    return n;
}
void PortalDesktop::set_dialog_answer(const std::string& answer) {
    (void)call_control("SetDialogAnswer", answer.c_str(), nullptr, nullptr);
}
uint32_t PortalDesktop::dialogs_closed() {
    uint32_t n = 0;
    (void)call_control("DialogsClosed", nullptr, &n, nullptr);
    return n;
}
void PortalDesktop::revoke() { (void)call_control("Revoke", nullptr, nullptr, nullptr); }
void PortalDesktop::end_streams() { (void)call_control("EndStreams", nullptr, nullptr, nullptr); }
void PortalDesktop::close_sessions() { (void)call_control("CloseSessions", nullptr, nullptr, nullptr); }
int PortalDesktop::block_x() {
    // Stays -1 if the call fails.
    int32_t x = -1;
    (void)call_control("BlockX", nullptr, nullptr, &x);
    return x;
}

}  // namespace orvel::testing
