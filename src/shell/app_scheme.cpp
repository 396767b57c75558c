/*
 * Answers WebKit's requests for the app's scheme from the files embedded in the executable.
 * content_security_policy turns the service address into a policy text, and register_app_scheme
 * hands that text to WebKit together with serve. For a request, serve asks app_answer_for for
 * status, type and bytes and wraps them in a response with the policy among its headers. The
 * policy is the one thing requests share, and nothing here changes it after registration.
 */
#include "shell/app_scheme.h"

#include <gio/gio.h>
#include <glib.h>
#include <libsoup/soup.h>

#include <optional>

#include "shell/app_url.h"
#include "shell/embedded.h"

namespace orvel::shell {

namespace {

constexpr std::string_view kNotFound = "not found";

// "scheme://host[:port]" of an http(s) address, with the websocket scheme next to it.
struct ServiceOrigins {
    std::string http;
    std::string websocket;
};

std::optional<ServiceOrigins> service_origins(std::string_view service_url) {
    GUri* uri = g_uri_parse(std::string(service_url).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return std::nullopt;
    std::optional<ServiceOrigins> out;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    const bool http = scheme && g_ascii_strcasecmp(scheme, "http") == 0;
    const bool https = scheme && g_ascii_strcasecmp(scheme, "https") == 0;
    if ((http || https) && host && host[0] != '\0') {
        std::string authority = host;
        // GLib returns an IPv6 host without its brackets: "::1" becomes "[::1]" here, so that its
        // colons can't be taken for the port's.
        if (authority.find(':') != std::string::npos) authority = "[" + authority + "]";  // IPv6
        // The port is -1 when the address names none; the origin then carries none either.
        if (g_uri_get_port(uri) > 0) {
            authority += ':';  // appended apart: g++ 12 warns wrongly (-Wrestrict) on ":" + std::string&&
            authority += std::to_string(g_uri_get_port(uri));
        }
        for (char& c : authority) c = g_ascii_tolower(c);
        out = ServiceOrigins{(https ? "https://" : "http://") + authority, (https ? "wss://" : "ws://") + authority};
    }
    g_uri_unref(uri);
    return out;
}

struct SchemeData {
    std::string policy;
};

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto* scheme = static_cast<const SchemeData*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const AppAnswer answer = app_answer_for(uri ? uri : "");
    // The stream neither copies nor frees the bytes, so they must outlive it. They do, because the
    // body points into embedded data or kNotFound, not into the local answer.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(answer.body.data(), static_cast<gssize>(answer.body.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                          answer.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header set replaces the response's own, content type included: without it, and with
    // nosniff, WebKit refuses to run the page's scripts.
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", scheme->policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

std::string content_security_policy(std::string_view service_url) {
    std::string connect = "'self'";
    if (auto origins = service_origins(service_url)) connect += " " + origins->http + " " + origins->websocket;
    return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
           "connect-src " +
           connect +
           "; object-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; base-uri 'none'; "
           "form-action 'none'; frame-ancestors 'none'";
}

AppAnswer app_answer_for(std::string_view uri) {
    const std::string name = app_file_for(uri);
    // An empty name means that the address isn't of the app's origin or can't be decoded; it gets
    // the same 404 as an unknown file.
    if (auto file = name.empty() ? std::nullopt : find_embedded(ui_files, name)) {
        return {200, std::string(mime_type_for(name)), *file};
    }
    return {404, "text/plain; charset=utf-8",
            std::span(reinterpret_cast<const uint8_t*>(kNotFound.data()), kNotFound.size())};
}

void register_app_scheme(WebKitWebContext* context, std::string policy) {
    // Belongs to the registration, which frees it through the lambda below; serve only borrows it.
    auto* data = new SchemeData{std::move(policy)};
    webkit_web_context_register_uri_scheme(context, kAppScheme, serve, data,
                                           [](gpointer p) { delete static_cast<SchemeData*>(p); });
}

}  // namespace orvel::shell
