#include "shell/url_opener.h"

#include <glib.h>

#include <string>

namespace orvel::shell {

namespace {

std::string lower_scheme(std::string_view url) {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme(url.substr(0, colon));
    for (auto& c : scheme) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.';
        if (!ok) return {};
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return scheme;
}

}  // namespace

bool is_openable_url(std::string_view url) {
    const std::string scheme = lower_scheme(url);
    if (scheme == "mailto" || scheme == "tel") return url.size() > scheme.size() + 1;
    if (scheme != "http" && scheme != "https") return false;
    GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return false;
    const char* host = g_uri_get_host(uri);
    const bool ok = host && host[0] != '\0';
    g_uri_unref(uri);
    return ok;
}

std::string redacted_address(std::string_view url) {
    GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return "(unparsable address)";
    std::string out = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    if (host) {
        out += "://";
        out += host;
        if (g_uri_get_port(uri) > 0) out += ":" + std::to_string(g_uri_get_port(uri));
        out += "/\u2026";
    } else {
        out += ":\u2026";
    }
    g_uri_unref(uri);
    return out;
}

Status UrlOpener::open(std::string_view url, GtkWindow* parent) const {
    if (!is_openable_url(url)) return Error("not allowed to open this address: " + redacted_address(url));
    const std::string target(url);
    GError* err = nullptr;
    if (gtk_show_uri_on_window(parent, target.c_str(), GDK_CURRENT_TIME, &err)) return {};
    std::string first = err ? err->message : "unknown error";
    g_clear_error(&err);
    // An argument vector, never a shell line: the address cannot become a command.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(target.c_str()), nullptr};
    if (g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err)) return {};
    Error e(std::string("xdg-open: ") + (err ? err->message : "unknown error"));
    g_clear_error(&err);
    return Error("open " + redacted_address(url), Error(first, std::move(e)));
}

}  // namespace orvel::shell
