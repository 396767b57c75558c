/*
 * Runs libcurl's global set-up once; callers arriving meanwhile wait until it is done.
 */
#include "net/curl_handles.h"

#include <mutex>

namespace orvel::net {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace orvel::net
