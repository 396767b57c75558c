/*
 * Parses version text into numbers, pre-release identifiers and build metadata, and ranks two
 * parsed versions. Parsing cuts the text from the right, build first, then pre-release, then the
 * three numbers, and the first bad part fails the whole text. Ranking relies on what parsing
 * enforced, above all that numeric identifiers have no leading zeros.
 */
#include "updater/version.h"

#include <algorithm>
#include <charconv>

namespace orvel::updater {
namespace {

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool parse_number(std::string_view s, uint64_t& out) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    // A number above 18446744073709551615 is all digits but makes from_chars report out of range,
    // so it is refused rather than wrapped.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// Empty parts are kept, so "1..2" gives "1", "", "2" and empty text gives one empty part; callers
// refuse stray dots that way. The views point into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    while (true) {
        const size_t dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return parts;
}

int compare_identifier(const std::string& a, const std::string& b) {
    const bool a_num = is_digits(a);
    const bool b_num = is_digits(b);
    if (a_num && b_num) {
        // Equal length first: numbers carry no leading zeros, so the longer one is larger.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        // At equal length, text order is numeric order, so identifiers too long for uint64_t still
        // rank correctly.
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (a_num != b_num) return a_num ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    const int c = a.compare(b);
    return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

}  // namespace

std::string Version::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
    if (!build.empty()) out += "+" + build;
    return out;
}

Result<Version> parse_version(std::string_view text) {
    // Kept whole for the error message, since text shrinks as parts are cut off.
    const std::string original(text);
    auto bad = [&original] { return Error("invalid version \"" + original + "\""); };
    if (text.size() > 256) return Error("invalid version: longer than 256 characters");
    if (!text.empty() && text.front() == 'v') text.remove_prefix(1);

    Version v;
    // The build goes first because it may hold hyphens: in "1.0.0+a-b" the '-' must not start a
    // pre-release.
    if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
        const std::string_view build = text.substr(plus + 1);
        for (auto id : split_dots(build)) {
            if (!is_identifier(id)) return bad();
        }
        v.build = std::string(build);
        text = text.substr(0, plus);
    }
    if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split_dots(text.substr(dash + 1))) {
            // "rc.01" is refused and "rc.0" accepted; "0a" passes because it is not all digits.
            // Build identifiers may have leading zeros.
            if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) return bad();
            v.pre_release.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    const auto core = split_dots(text);
    if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
        !parse_number(core[2], v.patch)) {
        return bad();
    }
    return v;
}

int compare_versions(const Version& a, const Version& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A release outranks every pre-release of the same numbers.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        if (a.pre_release.empty() == b.pre_release.empty()) return 0;
        return a.pre_release.empty() ? 1 : -1;
    }
    const size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (size_t i = 0; i < n; ++i) {
        if (int c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
    }
    if (a.pre_release.size() == b.pre_release.size()) return 0;
    // With all shared identifiers equal, the shorter list ranks lower: "1.0.0-rc" comes before
    // "1.0.0-rc.1".
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace orvel::updater
