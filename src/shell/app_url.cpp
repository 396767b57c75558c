/*
 * Decides whether an address belongs to the app's origin and which embedded file it names; both
 * public functions parse the address afresh and put it through app_origin.
 */
#include "shell/app_url.h"

#include <glib.h>

#include <string>

namespace orvel::shell {

namespace {

struct Parsed {
    GUri* uri = nullptr;
    ~Parsed() {
        if (uri) g_uri_unref(uri);
    }
};

bool app_origin(GUri* uri) {
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    return scheme && g_ascii_strcasecmp(scheme, kAppScheme) == 0 && host && g_ascii_strcasecmp(host, kAppHost) == 0 &&
           g_uri_get_port(uri) == -1 && g_uri_get_userinfo(uri) == nullptr;
}

}  // namespace

bool is_app_url(std::string_view uri) {
    Parsed p{g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_ENCODED, nullptr)};
    return p.uri && app_origin(p.uri);
}

std::string app_file_for(std::string_view uri) {
    // The flag keeps the path's escapes, so that decoding happens once, below: "%2520" becomes
    // "%20", not a space.
    Parsed p{g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_ENCODED, nullptr)};
    if (!p.uri || !app_origin(p.uri)) return {};
    const char* raw = g_uri_get_path(p.uri);
    gchar* path = g_uri_unescape_string(raw ? raw : "", nullptr);
    // Null for a malformed escape or an escaped NUL byte.
    if (!path) return {};
    std::string name = path;
    g_free(path);
    while (!name.empty() && name.front() == '/') name.erase(name.begin());
    if (name.empty()) name = "index.html";
    return name;
}

}  // namespace orvel::shell
