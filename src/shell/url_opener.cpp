#include "shell/url_opener.h"

#include <gio/gdesktopappinfo.h>
#include <glib.h>

#include <optional>
#include <string>

#include "core/memory_policy.h"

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

bool has_control_character(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// A mail address with only the fields a message is written with; others, such as "attach",
// would let a page make the mail program pick up a local file.
std::string mail_fields_only(std::string_view url) {
    const size_t question = url.find('?');
    if (question == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, question));
    char separator = '?';
    std::string_view rest = url.substr(question + 1);
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view field = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        gchar* name = g_uri_unescape_string(std::string(field.substr(0, field.find('='))).c_str(), nullptr);
        const bool keep = name && (g_ascii_strcasecmp(name, "subject") == 0 || g_ascii_strcasecmp(name, "body") == 0 ||
                                   g_ascii_strcasecmp(name, "cc") == 0 || g_ascii_strcasecmp(name, "bcc") == 0);
        g_free(name);
        if (!keep) continue;
        out += separator;
        out += field;
        separator = '&';
    }
    return out;
}

}  // namespace

std::optional<std::string> openable_form(std::string_view url) {
    if (!is_openable_url(url)) return std::nullopt;
    if (lower_scheme(url) == "mailto") return mail_fields_only(url);
    return std::string(url);
}

bool is_openable_url(std::string_view url) {
    // A line break or other control character may read as something else to the handler.
    if (has_control_character(url)) return false;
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
        if (g_uri_get_port(uri) > 0) {
            out += ':';  // appended apart: g++ 12 warns wrongly (-Wrestrict) on ":" + std::string&&
            out += std::to_string(g_uri_get_port(uri));
        }
        out += "/\u2026";
    } else {
        out += ":\u2026";
    }
    g_uri_unref(uri);
    return out;
}

namespace {

// Runs in the started program's process before it runs.
void as_the_desktop_starts_it(gpointer) { use_the_systems_pages(); }

// The desktop's handler for the address's scheme, started by GIO the way the desktop itself starts
// it, but with the system's page policy rather than the one this program keeps for itself (GTK's own
// launch spawns later, from the main loop, where no step of ours runs in the child). False when the
// desktop has no handler that GIO starts as a program (none at all, or a sandbox's portal); `why`
// then holds the reason when a launch was tried and failed.
bool launch_the_desktops_handler(const std::string& target, GtkWindow* parent, std::string& why) {
    const std::string scheme = lower_scheme(target);
    GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme.c_str());
    if (!app) return false;
    if (!G_IS_DESKTOP_APP_INFO(app)) {
        g_object_unref(app);
        return false;
    }
    GdkDisplay* display = parent ? gtk_widget_get_display(GTK_WIDGET(parent)) : gdk_display_get_default();
    GdkAppLaunchContext* context = gdk_display_get_app_launch_context(display);
    gdk_app_launch_context_set_timestamp(context, GDK_CURRENT_TIME);
    GList uris = {const_cast<char*>(target.c_str()), nullptr, nullptr};
    GError* err = nullptr;
    const bool launched = g_desktop_app_info_launch_uris_as_manager(
        G_DESKTOP_APP_INFO(app), &uris, G_APP_LAUNCH_CONTEXT(context), G_SPAWN_SEARCH_PATH, as_the_desktop_starts_it,
        nullptr, nullptr, nullptr, &err);
    if (!launched) why = err ? err->message : "unknown error";
    g_clear_error(&err);
    g_object_unref(context);
    g_object_unref(app);
    return launched;
}

}  // namespace

Status UrlOpener::open(std::string_view url, GtkWindow* parent) const {
    const std::optional<std::string> form = openable_form(url);
    if (!form) return Error("not allowed to open this address: " + redacted_address(url));
    const std::string& target = *form;
    std::string first;
    if (launch_the_desktops_handler(target, parent, first)) return {};
    GError* err = nullptr;
    if (first.empty()) {
        if (gtk_show_uri_on_window(parent, target.c_str(), GDK_CURRENT_TIME, &err)) return {};
        first = err ? err->message : "unknown error";
        g_clear_error(&err);
    }
    // An argument vector, never a shell line: the address cannot become a command.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(target.c_str()), nullptr};
    if (g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, as_the_desktop_starts_it, nullptr, nullptr, &err))
        return {};
    Error e(std::string("xdg-open: ") + (err ? err->message : "unknown error"));
    g_clear_error(&err);
    return Error("open " + redacted_address(url), Error(first, std::move(e)));
}

}  // namespace orvel::shell
