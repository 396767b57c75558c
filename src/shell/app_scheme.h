// The orvel:// scheme: the page's files out of the executable. Every answer carries the page's
// security policy, so that nothing but the app's own scripts and styles ever runs in its origin,
// and an address that names no file gets one fixed "not found" answer that never repeats the
// address (a name echoed into a page is markup an attacker chose).
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvel::shell {

// The Content-Security-Policy of every app answer: scripts, styles, images and fonts from the app
// itself only, no inline script or eval, no objects, frames or workers, and connections only to
// the app and to the service at `service_url` (its origin and the matching websocket origin). A
// service address that is not an absolute http(s) address adds nothing.
std::string content_security_policy(std::string_view service_url);

struct AppAnswer {
    int status;  // 200 or 404
    std::string content_type;
    std::span<const uint8_t> body;
};

// What the scheme answers for `uri`.
AppAnswer app_answer_for(std::string_view uri);

// Serves the scheme in `context` with `policy` on every answer.
void register_app_scheme(WebKitWebContext* context, std::string policy);

}  // namespace orvel::shell
