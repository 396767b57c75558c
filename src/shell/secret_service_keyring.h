// The desktop's keyring through the Secret Service API (libsecret; GNOME Keyring and KDE's wallet
// both serve it): where the window keeps the WHIP server of the user's own.
//
// One item in the default collection, under the program's own schema, "<app id>.WhipDestination"
// with the one attribute "destination" = "whip-server". Attributes are stored in clear, so they
// name nothing secret; the address and the token are the item's secret (commands/whip_destination.h
// makes that text). Its label names the program and the server's host, for the keyring's own list.
//
// Threads: any thread but the main one. Each call is a D-Bus round trip, and a locked keyring
// first asks the user to unlock it, which waits for the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/whip_destination.h"

namespace orvel::shell {

// The schema's name: the application id followed by ".WhipDestination".
std::string whip_destination_schema_name();

class SecretServiceKeyring final : public commands::Keyring {
public:
    // A Secret Service answers on the session bus (one that D-Bus would start counts).
    bool available() override;
    Result<std::optional<std::string>> load() override;
    Status save(std::string_view secret, std::string_view host) override;
    Status forget() override;
};

}  // namespace orvel::shell
