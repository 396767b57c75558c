// Opens addresses in the system's handler: only http, https, mailto and tel, never anything that
// could run a program or reveal a local file.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvel::shell {

// True for an absolute address whose scheme (any case) is http, https, mailto or tel, without
// control characters.
bool is_openable_url(std::string_view url);

// What is handed to the system for `url`: the address itself, a mail address with only its
// "subject", "body", "cc" and "bcc" fields; nothing when it may not be opened.
std::optional<std::string> openable_form(std::string_view url);

// The address as "scheme://host:port/…" (or "scheme:…"), for log lines that must not carry paths,
// queries or credentials.
std::string redacted_address(std::string_view url);

class UrlOpener {
public:
    // Opens `url` through the desktop's handler, falling back to xdg-open. `parent` may be null.
    Status open(std::string_view url, GtkWindow* parent) const;
};

}  // namespace orvel::shell
