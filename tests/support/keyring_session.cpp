/*
 * Runs a private D-Bus daemon and, on request, a GNOME Keyring daemon on it, both as child
 * processes confined to one temporary folder. start() writes the bus configuration and the
 * password file, fills the environment that both children share, and returns once the bus socket
 * accepts connections. start_keyring() and stop_keyring() then change which processes run, and
 * each uses wait_for_name() to ask the bus itself whether the change has taken effect. The object
 * owns the folder and both processes, so destroying it ends everything.
 */
#include "support/keyring_session.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/desktop.h"
#include "support/wait.h"

namespace orvel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Result<std::unique_ptr<KeyringSession>> KeyringSession::start() {
    char templ[] = "/tmp/orvel-keyring-XXXXXX";
    // mkdtemp() writes the chosen name over the six X's, so the template has to be a writable
    // array.
    if (::mkdtemp(templ) == nullptr) return Error::last_os().context("creating the keyring's folder");
    // From here on, an early return destroys the object, and its destructor stops what was started
    // and removes the folder.
    std::unique_ptr<KeyringSession> s(new KeyringSession());
    s->dir_ = templ;
    const std::string runtime = s->dir_ + "/run";
    fs::create_directories(runtime);
    fs::create_directories(s->dir_ + "/data");
    ::chmod(runtime.c_str(), 0700);
    // A Unix socket path must fit in about 108 bytes on Linux; this one takes 29 (25 for the
    // folder, 4 for "/bus").
    const std::string socket = s->dir_ + "/bus";
    s->bus_address_ = "unix:path=" + socket;
    {
        // The block closes the stream, so the whole configuration is on disk before the daemon
        // reads it.
        std::ofstream conf(s->dir_ + "/bus.conf");
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig>\n  <type>session</type>\n  <listen>"
             << s->bus_address_
             << "</listen>\n  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    }
    // The keyring's password, read from standard input at its start: a fixed one, for tests only.
    {
        // No newline is written, so standard input will carry the password's bytes alone.
        std::ofstream password(s->dir_ + "/password");
        password << "orvel-test-keyring";
    }
    // The keyring daemon sees only this folder: nothing of the machine's or the user's setup.
    s->env_ = {"HOME=" + s->dir_,
               "XDG_RUNTIME_DIR=" + runtime,
               "XDG_DATA_HOME=" + s->dir_ + "/data",
               "XDG_CONFIG_HOME=" + s->dir_ + "/config",
               "DBUS_SESSION_BUS_ADDRESS=" + s->bus_address_,
               "DISPLAY=",
               "WAYLAND_DISPLAY="};
    // --nofork keeps the daemon in the spawned process, so stopping bus_ stops the bus itself.
    auto bus = spawn({"/usr/bin/dbus-daemon", "--config-file=" + s->dir_ + "/bus.conf", "--nofork"}, s->env_);
    if (!bus.ok()) return bus.error().context("starting dbus-daemon");
    s->bus_ = std::move(bus.value());
    // A successful spawn does not mean the daemon is listening yet, hence the polling of its
    // socket.
    if (!wait_until([&] { return can_connect(socket); }, 20s)) return Error("the test bus did not start");
    return s;
}

// The keyring goes first because it is a client of the bus, and the folder last because both use
// it. The error_code overload keeps a failed removal from throwing out of the destructor.
KeyringSession::~KeyringSession() {
    keyring_.stop();
    bus_.stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// Polls over a connection of its own, not GLib's shared one, until the name has an owner (`owned`
// true) or has none (false).
Status KeyringSession::wait_for_name(const std::string& name, bool owned, int seconds) const {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        bus_address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (c == nullptr) {
        Error e(std::string("connecting to the test bus: ") + error->message);
        g_error_free(error);
        return e;
    }
    g_dbus_connection_set_exit_on_close(c, FALSE);
    const bool reached = wait_until(
        [&] {
            GVariant* reply =
                g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            gboolean has = FALSE;
            if (reply != nullptr) {
                g_variant_get(reply, "(b)", &has);
                g_variant_unref(reply);
            }
            // A call that fails or takes over 2000 ms leaves `has` FALSE and so counts as "no
            // owner".
            return static_cast<bool>(has) == owned;
        },
        std::chrono::seconds(seconds));
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    if (!reached) return Error(name + (owned ? " did not appear" : " did not go") + " on the test bus");
    return {};
}

// exec replaces the shell with the daemon, so keyring_ holds the daemon and not a parent shell.
Status KeyringSession::start_keyring() {
    // --unlock reads the login keyring's password from standard input, and creates that keyring
    // (the default collection) unlocked on a first start.
    auto keyring = spawn(
        {"/bin/sh", "-c",
         "exec /usr/bin/gnome-keyring-daemon --foreground --unlock --components=secrets < '" + dir_ + "/password'"},
        env_);
    if (!keyring.ok()) return keyring.error().context("starting gnome-keyring-daemon");
    keyring_ = std::move(keyring.value());
    return wait_for_name("org.freedesktop.secrets", true, 20);
}

void KeyringSession::stop_keyring() {
    keyring_.stop();
    (void)wait_for_name("org.freedesktop.secrets", false, 10);
}

// Call it before anything in the process uses the session bus: GLib reads the address when it
// first connects, and later callers share that connection while it lives.
void KeyringSession::export_env() const {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (session != nullptr) {
        g_dbus_connection_set_exit_on_close(session, FALSE);
        g_object_unref(session);
    }
}

}  // namespace orvel::testing
