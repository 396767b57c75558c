// What a release's signature vouches for, beyond the bytes of the file: its trusted comment names
// the file, the version and the platform, the way `make package` signs every artifact:
//
//   trusted comment: file:orvelstream-0.2.5-linux-x86_64.tar.gz version:0.2.5 platform:linux-x86_64
//
// The comment is covered by the global signature, so whoever controls the manifest (or the network
// path to it) cannot announce "0.9.0" and hand out an older signed bundle, or one for another
// processor: the signed version and platform must be exactly what the manifest announced.
//
// Fields are "name:value" words separated by spaces or tabs; words without a colon and fields of
// other names (minisign's own "timestamp:…", say) are ignored. A field named twice is refused.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orvel::updater {

struct SignedRelease {
    std::string file;  // may be empty: nothing depends on it
    std::string version;
    std::string platform;
};

// The comment `make package` writes for `file` of `version` on `platform`.
std::string release_comment(std::string_view file, std::string_view version, std::string_view platform);

// Errors: "the signature's trusted comment names no version" (or no platform), "… names the version
// twice".
Result<SignedRelease> parse_release_comment(std::string_view trusted_comment);

// The release the manifest announces, held against what its signature vouches for. Errors:
//   "the signed update is version 0.2.3, not the announced 0.9.0"
//   "the signed update is for linux-aarch64, not for linux-x86_64"
Status check_signed_release(const SignedRelease& signed_release, std::string_view announced_version,
                            std::string_view platform);

}  // namespace orvel::updater
