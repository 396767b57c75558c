/*
 * Carries an update from the manifest to the swapped bundle in two calls. check() fetches the
 * manifest, verifies what the signature vouches for and stores the result in found_;
 * download_and_install() works from that stored result and fails without one. work_mutex_ is held
 * for the whole of either call, so they never overlap. state_mutex_ guards found_ and installed_
 * for moments only, which lets restart_program answer while a download is running.
 */
#include "updater/updater.h"

#include <system_error>

#include "core/log.h"
#include "net/url.h"
#include "updater/bundle_check.h"
#include "updater/bundle_swap.h"
#include "updater/bundle_unpack.h"
#include "updater/install_location.h"
#include "updater/signed_release.h"
#include "updater/version.h"

namespace orvel::updater {
namespace {

namespace fs = std::filesystem;

// The signature's trusted comment, once its global signature holds, must name exactly the version
// the manifest announced and this platform.
Status check_vouched_for(const Signature& signature, const PublicKey& key, const std::string& version,
                         const std::string& platform) {
    // The comment is parsed only after its global signature holds; before that, its version and
    // platform could be anyone's words.
    if (auto verified = verify_trusted_comment(signature, key); !verified) return verified;
    auto release = parse_release_comment(signature.trusted_comment);
    if (!release) return release.error();
    return check_signed_release(*release, version, platform);
}

// Removes an update's working folder on every way out of the install.
class StagingFolder {
public:
    // Takes charge of the folder: everything under the path is deleted when this object goes, so
    // it must be given a folder made for this one install.
    explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
    ~StagingFolder() {
        // An exception leaving a destructor would end the program, so a failed removal is ignored.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

nlohmann::json UpdateInfo::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    out["available"] = true;
    out["version"] = version;
    out["currentVersion"] = current_version;
    // Absent values are written as null, so "date" and "body" are present in the object either
    // way.
    out["date"] = date ? nlohmann::json(*date) : nlohmann::json(nullptr);
    out["body"] = body ? nlohmann::json(*body) : nlohmann::json(nullptr);
    out["rawJson"] = raw;
    return out;
}

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

Result<std::optional<UpdateInfo>> Updater::check() {
    std::lock_guard work(work_mutex_);
    const auto none = std::optional<UpdateInfo>();

    const InstallLocation where = locate_install(settings_.program);
    // An install that cannot update itself is a normal outcome, logged and answered with "no
    // update", not an error.
    if (!where.updatable()) {
        log::info(kLogTarget, "[OrvelStream] no in-app updates: {}", where.why);
        return none;
    }
    // Running from this bundle means the update that put it here has started: the bundle it
    // replaced can go.
    if (auto lock = UpdateLock::take(where.bundle_dir, false); lock) remove_leftovers(where.bundle_dir);

    // An empty key switches updates off quietly, while a key that is present but malformed is an
    // error. The key and the running version are both parsed before any request is sent.
    if (settings_.public_key.empty()) {
        log::info(kLogTarget, "[OrvelStream] no in-app updates: this build carries no update signing key");
        return none;
    }
    auto key = parse_public_key(settings_.public_key);
    if (!key) return key.error().context("the update signing key of this build");
    auto current = parse_version(settings_.current_version);
    if (!current) return current.error().context("the running version");

    const std::string url = expand_endpoint(settings_.endpoint);
    auto response = fetch_text(url, settings_.manifest_limits, settings_.trust);
    if (!response) return response.error().context("fetching the update manifest");
    if (response->status == 204) return none;  // the host's way of saying "nothing newer"
    if (response->status != 200) {
        return Error("fetching the update manifest: the server answered " + std::to_string(response->status));
    }
    auto manifest = parse_manifest(response->body);
    if (!manifest) return manifest.error();
    // Equal counts as not newer, so republishing the running version offers nothing, and neither
    // does an older one.
    if (compare_versions(manifest->version, *current) <= 0) {
        log::debug(kLogTarget, "[OrvelStream] no update: {} is published, {} runs", manifest->version_text,
                   settings_.current_version);
        return none;
    }
    const std::string platform = platform_key();
    auto entry = manifest->platforms.find(platform);
    if (entry == manifest->platforms.end()) {
        return Error("the update manifest has no entry for " + platform);
    }
    auto signature = parse_signature(entry->second.signature);
    if (!signature) return signature.error().context("the update for " + platform);
    // Only an update its signature vouches for is offered: the manifest alone could announce any
    // version and point at an older signed bundle, or at one for another processor.
    if (auto vouched = check_vouched_for(*signature, *key, manifest->version_text, platform); !vouched) {
        return vouched.error().context("the update for " + platform);
    }
    // Checked now so that an update is not offered when its download would be refused for its
    // address.
    if (auto reachable = check_fetch_address(entry->second.url); !reachable) {
        return reachable.error().context("the update for " + platform + " is published at a refused address");
    }

    {
        std::lock_guard state(state_mutex_);
        // The entry and the parsed signature are stored together, so the install uses the very
        // signature whose comment was verified here and does not fetch the manifest again.
        found_ = Found{manifest->version_text, entry->second, *signature};
    }
    log::info(kLogTarget, "[OrvelStream] update {} is available (running {})", manifest->version_text,
              settings_.current_version);
    return std::optional<UpdateInfo>(UpdateInfo{manifest->version_text, settings_.current_version, manifest->pub_date,
                                                manifest->notes, manifest->raw});
}

Status Updater::download_and_install() {
    std::lock_guard work(work_mutex_);
    std::optional<Found> found;
    {
        std::lock_guard state(state_mutex_);
        // Copied so that state_mutex_ is free again before the long work of downloading begins.
        found = found_;
    }
    if (!found) return Error("no update to install: none was found by a check");
    auto key = parse_public_key(settings_.public_key);
    if (!key) return key.error().context("the update signing key of this build");
    // A failed install leaves found_ set, so the call can be repeated without a new check.
    if (auto installed = install(*found, *key); !installed) {
        return installed.error().context("installing update " + found->version);
    }
    std::lock_guard state(state_mutex_);
    found_.reset();
    return {};
}

Status Updater::install(const Found& found, const PublicKey& key) {
    // Looked up again because the folder's rights or place may have changed since the check.
    const InstallLocation where = locate_install(settings_.program);
    if (!where.updatable()) return Error(where.why);
    // A second window of the same bundle may be updating too: the later one waits, then installs
    // again over the first (same version, same outcome).
    auto lock = UpdateLock::take(where.bundle_dir, true);
    if (!lock) return lock.error();

    auto staging_path = make_staging_dir(where.bundle_dir);
    if (!staging_path) return staging_path.error();
    // Declared after the lock and so destroyed before it: the folder is cleared while this update
    // still holds the lock.
    StagingFolder staging(*staging_path);

    // Download and verify; nothing of the download is unpacked before its signature holds.
    const fs::path download = staging.path() / "bundle.tar.gz";
    log::info(kLogTarget, "[OrvelStream] downloading update {} from {}", found.version,
              net::redact_url(found.entry.url));
    if (auto got = download_file(found.entry.url, download, settings_.bundle_limits, settings_.trust); !got) {
        return got.error().context("downloading");
    }
    // This ties the downloaded bytes to the signature whose comment named the version and
    // platform; without it, only the comment would have been proved.
    if (auto verified = verify_file(download, found.signature, key); !verified) {
        return verified.error().context("verifying the signature");
    }

    // A folder of its own keeps the archive's entries apart from the downloaded file beside it.
    const fs::path unpacked = staging.path() / "unpacked";
    std::error_code ec;
    fs::create_directory(unpacked, ec);
    if (ec) return Error(ec.message()).context("unpacking");
    auto top = unpack_bundle(download, unpacked);
    if (!top) return top.error().context("unpacking");
    const fs::path new_bundle = unpacked / *top;
    // The running program's file name is passed because the restart path recorded below is built
    // from the same name in the new bundle.
    if (auto as_announced = check_unpacked_bundle(new_bundle, where.program.filename().string(), found.version);
        !as_announced) {
        return as_announced.error();
    }
    // A failure here only costs disk space; the staging folder takes the file with it at the end.
    fs::remove(download, ec);  // free the space before the swap

    // Download, verification and unpacking have all worked in the staging folder, so a failure
    // before this step leaves the installed bundle's files as they were.
    if (auto swapped = swap_in(new_bundle, where.bundle_dir); !swapped) return swapped.error();
    {
        std::lock_guard state(state_mutex_);
        // Recorded only after the swap succeeded, so restart_program does not name a new program
        // that is not in place.
        installed_ = where.bundle_dir / where.program.filename();
    }
    log::info(kLogTarget, "[OrvelStream] update {} installed in {}", found.version, where.bundle_dir.string());
    return {};
}

// /proc/self/exe follows the running file even after its folder is renamed, so after a swap it
// would start the old version again. The recorded path leads to the new one; the link serves only
// while nothing has been installed.
fs::path Updater::restart_program() const {
    std::lock_guard state(state_mutex_);
    return installed_ ? *installed_ : fs::path("/proc/self/exe");
}

}  // namespace orvel::updater
