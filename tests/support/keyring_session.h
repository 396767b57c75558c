// A private session bus for tests of the desktop's keyring: dbus-daemon with a configuration of
// its own (no activatable services, so nothing of the machine's setup answers on it) and, once
// asked, GNOME Keyring's Secret Service on it, its login keyring unlocked and kept in a folder of
// its own. Everything lives in one temporary folder and dies with the object (or the test).
//
//   auto bus = KeyringSession::start();        // a bus where no Secret Service answers
//   bus.value()->export_env();                  // DBUS_SESSION_BUS_ADDRESS for this process and its children
//   bus.value()->start_keyring();               // now one does
//
// GLib keeps one session-bus connection per process and would end the process when that bus goes
// away; export_env() connects it and switches that off, so a test may outlive its bus.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/child_process.h"

namespace orvel::testing {

class KeyringSession {
public:
    static Result<std::unique_ptr<KeyringSession>> start();
    ~KeyringSession();

    // Starts gnome-keyring-daemon's Secret Service and waits until it owns its name.
    Status start_keyring();
    // Ends it (the bus stays).
    void stop_keyring();

    const std::string& bus_address() const { return bus_address_; }
    // "DBUS_SESSION_BUS_ADDRESS=…", for a child's environment.
    std::string env_entry() const { return "DBUS_SESSION_BUS_ADDRESS=" + bus_address_; }
    void export_env() const;

private:
    KeyringSession() = default;
    Status wait_for_name(const std::string& name, bool owned, int seconds) const;

    std::string dir_;
    std::string bus_address_;
    std::vector<std::string> env_;
    ChildProcess keyring_;
    ChildProcess bus_;
};

}  // namespace orvel::testing
