/*
 * Builds the trusted comment of a release, reads one back into its fields, and compares those
 * fields with what was announced. parse_release_comment takes its text at face value, so the
 * comment's global signature must be verified before the result is relied on, as the updater does.
 * check_signed_release comes last.
 */
#include "updater/signed_release.h"

#include <utility>

namespace orvel::updater {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Values are written without escaping, so a blank inside one would cut it short on reading: the
// file "a b" comes back as "a", and "b" is skipped as a word without a colon.
std::string release_comment(std::string_view file, std::string_view version, std::string_view platform) {
    std::string out = "file:";
    out += file;
    out += " version:";
    out += version;
    out += " platform:";
    out += platform;
    return out;
}

Result<SignedRelease> parse_release_comment(std::string_view trusted_comment) {
    SignedRelease release;
    bool has_file = false;
    bool has_version = false;
    bool has_platform = false;
    std::string_view rest = trusted_comment;
    while (!rest.empty()) {
        while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
        // Blanks at the end of the comment leave an empty word, which has no colon and is skipped.
        size_t end = 0;
        while (end < rest.size() && !is_blank(rest[end])) ++end;
        const std::string_view word = rest.substr(0, end);
        rest.remove_prefix(end);
        // Only the first colon separates, so a value may contain more: "timestamp:12:30" has the
        // value "12:30".
        const size_t colon = word.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = word.substr(0, colon);
        const std::string_view value = word.substr(colon + 1);
        const std::pair<std::string_view, std::pair<bool*, std::string*>> fields[] = {
            {"file", {&has_file, &release.file}},
            {"version", {&has_version, &release.version}},
            {"platform", {&has_platform, &release.platform}},
        };
        for (const auto& [field, into] : fields) {
            if (name != field) continue;
            // Two values would leave it to the reader which one counts.
            if (*into.first) return Error("the signature's trusted comment names the " + std::string(field) + " twice");
            *into.first = true;
            *into.second = std::string(value);
        }
    }
    // "version:" with nothing after it counts as seen but leaves the value empty, so it is
    // reported as missing.
    if (!has_version || release.version.empty()) return Error("the signature's trusted comment names no version");
    if (!has_platform || release.platform.empty()) return Error("the signature's trusted comment names no platform");
    return release;
}

Status check_signed_release(const SignedRelease& signed_release, std::string_view announced_version,
                            std::string_view platform) {
    // Compared as text, not by version order: a signed release newer than the announced one is
    // refused too.
    if (signed_release.version != announced_version) {
        return Error("the signed update is version " + signed_release.version + ", not the announced " +
                     std::string(announced_version));
    }
    if (signed_release.platform != platform) {
        return Error("the signed update is for " + signed_release.platform + ", not for " + std::string(platform));
    }
    return {};
}

}  // namespace orvel::updater
