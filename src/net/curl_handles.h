// Ownership of libcurl's handles, and its one-time global set-up. Every module that speaks HTTP
// (the WHIP client, the updater) goes through these, so each handle is released exactly once and
// the library is initialised before its first use.
//
// Threads: init_curl_once() may be called from any thread, any number of times; a handle belongs
// to the thread that uses it.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace orvel::net {

// curl_global_init, once per process; call before creating a handle.
void init_curl_once();

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
// One transfer's handle (null when curl_easy_init failed).
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// A request's header list.
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// A parsed URL (libcurl's URL API).
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// A text libcurl hands out (curl_url_get and the like), freed with curl_free.
struct CurlText {
    CurlText() = default;
    CurlText(const CurlText&) = delete;
    CurlText& operator=(const CurlText&) = delete;
    ~CurlText() { curl_free(p); }
    char* p = nullptr;
};

}  // namespace orvel::net
