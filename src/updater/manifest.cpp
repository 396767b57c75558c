/*
 * Turns manifest text into an UpdateManifest and supplies the names by which this build finds
 * itself there. parse_manifest limits size and nesting first, then checks each field's type before
 * reading it, and the first fault ends the parse with an error that names the field or platform.
 * platform_key and expand_endpoint both draw on target_os and target_arch, so the address asked
 * and the entry looked up use the same names.
 */
#include "updater/manifest.h"

#include "core/bounded_json.h"

namespace orvel::updater {
namespace {

using Json = nlohmann::json;

// Optional text fields may be absent or null; anything else is a fault of the manifest.
Result<std::optional<std::string>> optional_text(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return Error(std::string("\"") + name + "\" is not a string");
    return std::optional<std::string>(it->get<std::string>());
}

// Unlike in optional_text, null is refused here, as "not a string". An empty string passes.
Result<std::string> required_text(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return Error(std::string("\"") + name + "\" is missing");
    if (!it->is_string()) return Error(std::string("\"") + name + "\" is not a string");
    return it->get<std::string>();
}

}  // namespace

std::string_view target_os() { return "linux"; }

// Chosen when the program is built, so it names the build's processor and not the machine's. An
// unlisted processor stops the build, since no manifest key could be formed for it.
std::string_view target_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
#error "name this processor architecture for the update manifest"
#endif
}

std::string platform_key() { return std::string(target_os()) + "-" + std::string(target_arch()); }

std::string expand_endpoint(std::string_view endpoint_template) {
    std::string out(endpoint_template);
    const std::pair<std::string_view, std::string_view> names[] = {{"{{target}}", target_os()},
                                                                   {"{{arch}}", target_arch()}};
    for (const auto& [placeholder, value] : names) {
        // The search resumes after the inserted value, so inserted text is not expanded again.
        // With "u/{{target}}/{{arch}}", the first replacement at 2 moves the search to 7, and the
        // result on x86_64 is "u/linux/x86_64".
        for (size_t at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, at)) {
            out.replace(at, placeholder.size(), value);
            at += value.size();
        }
    }
    return out;
}

Result<UpdateManifest> parse_manifest(std::string_view text) {
    auto malformed = [](Error cause) { return Error("malformed update manifest", std::move(cause)); };
    auto json = parse_bounded_json(text, JsonLimits{kMaxManifestBytes, kMaxManifestDepth});
    if (!json) return malformed(json.error());
    const Json& root = *json;
    if (!root.is_object()) return malformed(Error("not a JSON object"));

    UpdateManifest m;
    auto version_text = required_text(root, "version");
    if (!version_text) return malformed(version_text.error());
    auto version = parse_version(*version_text);
    if (!version) return malformed(version.error());
    // Both forms are kept: the parsed version for ordering against the running one, the text for
    // the exact comparison with the signed comment.
    m.version = *version;
    m.version_text = *version_text;

    auto notes = optional_text(root, "notes");
    if (!notes) return malformed(notes.error());
    m.notes = *notes;
    auto pub_date = optional_text(root, "pub_date");
    if (!pub_date) return malformed(pub_date.error());
    m.pub_date = *pub_date;

    auto platforms = root.find("platforms");
    if (platforms == root.end()) return malformed(Error("\"platforms\" is missing"));
    if (!platforms->is_object()) return malformed(Error("\"platforms\" is not an object"));
    // Each entry must be well formed, not just this build's: one bad entry for another platform
    // refuses the whole manifest. An empty object passes, and the updater then finds no entry for
    // its platform.
    for (const auto& [key, entry] : platforms->items()) {
        auto in_entry = [&key, &malformed](const Error& e) { return malformed(Error("platform \"" + key + "\"", e)); };
        if (!entry.is_object()) return in_entry(Error("not an object"));
        auto url = required_text(entry, "url");
        if (!url) return in_entry(url.error());
        auto signature = required_text(entry, "signature");
        if (!signature) return in_entry(signature.error());
        // The signature stays base64 text here; parse_signature decodes it once the updater has
        // picked its entry.
        m.platforms[key] = PlatformEntry{*url, *signature};
    }
    m.raw = root;
    return m;
}

}  // namespace orvel::updater
