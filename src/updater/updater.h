// The application updater: asks the update host whether a newer version is published, and
// downloads, verifies and installs it in place of the running portable bundle.
//
//   check()                 fetch the manifest at the endpoint; an update for this platform that is
//                           newer than the running version, whose signature vouches for exactly that
//                           version and platform, is remembered and returned
//   download_and_install()  download the remembered update beside the bundle, verify its signature,
//                           unpack it, check it is that version and runs on this machine, swap it
//                           in; the old bundle stays until the new one has run
//   restart_program()       the program a restart executes: the new one once it is installed
//
// Installs this program may not change (system packages, read-only folders, builds run from their
// build folder) never report an update; the log says why. Manifest and bundle come over https
// (plain http only from this machine, see http_fetch.h). Every refusal is an error whose text says
// why; the page logs it once, and the installed bundle stays byte for byte as it was.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "updater/http_fetch.h"
#include "updater/manifest.h"
#include "updater/minisign.h"

namespace orvel::updater {

inline constexpr std::string_view kLogTarget = "orvelstream_lib::shell::updater";

struct UpdaterSettings {
    std::string endpoint;    // may hold {{target}} and {{arch}}
    std::string public_key;  // base64 of the minisign public key file; empty: no updates
    std::string current_version;
    std::filesystem::path program;  // the running program
    FetchLimits manifest_limits{kMaxManifestBytes, std::chrono::seconds(15), std::chrono::seconds(30), 1,
                                std::chrono::seconds(15)};
    FetchLimits bundle_limits{512ull * 1024 * 1024, std::chrono::seconds(15), std::chrono::minutes(30), 1,
                              std::chrono::seconds(30)};
    TlsTrust trust;  // the system's certificate authorities unless set
};

struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    nlohmann::json raw;

    // {"available": true, "version", "currentVersion", "date", "body", "rawJson"}
    nlohmann::json to_json() const;
};

class Updater {
public:
    explicit Updater(UpdaterSettings settings);

    // Nothing when no newer version is published for this platform, or when this install does not
    // update itself. Network failures, a bad manifest or a malformed signature are errors.
    Result<std::optional<UpdateInfo>> check();

    // Installs what the last check found. The running bundle is left as it was on any failure.
    Status download_and_install();

    std::filesystem::path restart_program() const;

    // The running version, the one checks compare with.
    const std::string& current_version() const { return settings_.current_version; }

private:
    struct Found {
        std::string version;
        PlatformEntry entry;
        Signature signature;
    };

    Status install(const Found& found, const PublicKey& key);

    const UpdaterSettings settings_;
    std::mutex work_mutex_;  // one check or install at a time
    mutable std::mutex state_mutex_;
    std::optional<Found> found_;
    std::optional<std::filesystem::path> installed_;
};

}  // namespace orvel::updater
