// The update manifest the update host publishes at the endpoint:
//   {"version": "0.2.5", "notes": "…", "pub_date": "2025-06-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/orvelstream-0.2.5-linux-x86_64.tar.gz",
//                                   "signature": "<base64 of the bundle's .minisig file>"}, …}}
// "notes" and "pub_date" may be absent or null; platforms other than ours are not looked at.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "updater/version.h"

namespace orvel::updater {

// Manifests are small; anything bigger or deeper than this is not one.
inline constexpr size_t kMaxManifestBytes = 128 * 1024;
inline constexpr size_t kMaxManifestDepth = 16;

struct PlatformEntry {
    std::string url;
    std::string signature;
};

struct UpdateManifest {
    Version version;
    std::string version_text;  // as published
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, PlatformEntry> platforms;
    nlohmann::json raw;
};

// The manifest's key for this build: "linux-" and the processor name ("x86_64", "aarch64", …).
std::string_view target_os();
std::string_view target_arch();
std::string platform_key();

// Replaces {{target}} and {{arch}} in the endpoint address with this build's names.
std::string expand_endpoint(std::string_view endpoint_template);

Result<UpdateManifest> parse_manifest(std::string_view text);

}  // namespace orvel::updater
