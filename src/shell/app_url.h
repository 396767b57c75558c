// The app's own origin: the page is served from orvel://app/ and only pages there reach commands.
#pragma once

#include <string>
#include <string_view>

namespace orvel::shell {

inline constexpr const char* kAppScheme = "orvel";
inline constexpr const char* kAppHost = "app";
inline constexpr const char* kStartUrl = "orvel://app/index.html";

// True when `uri` is an address of the app's own origin (scheme "orvel", host "app", no port,
// no user information).
bool is_app_url(std::string_view uri);

// The embedded file an app address names ("index.html" for the root), or empty when the address
// is not of the app's origin. Percent escapes are decoded.
std::string app_file_for(std::string_view uri);

}  // namespace orvel::shell
