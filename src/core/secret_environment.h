// The environment variables that may hold secrets, out of the environment of every program this
// one starts.
//
// The WHIP address (its path carries the stream's publishing credential), its bearer token and the
// ICE servers (with their TURN credentials) may come from ORVELSTREAM_WHIP_URL,
// ORVELSTREAM_WHIP_TOKEN and ORVELSTREAM_ICE_SERVERS. Every program a process starts inherits its
// environment: the browser a link opens, the web engine's processes, GStreamer's plug-in scanner,
// a sound server started on demand. So each of the program's executables takes these variables out
// of its environment first thing, keeps their values here, out of core dumps (core/secret_text.h),
// wipes them where the system had put them (the top of the main thread's stack), and hands them on
// explicitly to the one program that needs them: its own streaming process, and itself when it
// restarts.
//
//   int main(int argc, char** argv) {
//       orvel::take_secret_environment();  // before any thread starts
//       ...
//       ::execve(path, argv, orvel::EnvironmentBlock(orvel::environment_with_secrets()).get());
//
// Threads: take_secret_environment() once, in main before any thread starts (the environment is
// the process's and not guarded); the rest from any thread after it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/secret_text.h"

namespace orvel {

inline constexpr std::array<const char*, 3> kSecretVariables = {"ORVELSTREAM_WHIP_URL", "ORVELSTREAM_WHIP_TOKEN",
                                                                "ORVELSTREAM_ICE_SERVERS"};

struct SecretEnvironment {
    std::optional<SecretText> whip_url;     // ORVELSTREAM_WHIP_URL
    std::optional<SecretText> whip_token;   // ORVELSTREAM_WHIP_TOKEN
    std::optional<SecretText> ice_servers;  // ORVELSTREAM_ICE_SERVERS
};

// Takes the variables of kSecretVariables out of this process's environment and keeps their values
// (an empty one counts as set), wiping the text they leave behind. A second call finds none and
// keeps what the first found.
const SecretEnvironment& take_secret_environment();

// What take_secret_environment() found; all unset before it ran.
const SecretEnvironment& secret_environment();

// This process's environment as "NAME=value" texts, with the secret variables it took back in: for
// a program of its own that needs them.
std::vector<std::string> environment_with_secrets();

// An environment as execve() takes it: a null-ended array of C strings, alive as long as this.
class EnvironmentBlock {
public:
    explicit EnvironmentBlock(std::vector<std::string> entries);
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

}  // namespace orvel
