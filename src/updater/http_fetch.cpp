#include "updater/http_fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/build_config.h"

namespace orvel::updater {
namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
    char* p = nullptr;
    ~CurlText() { curl_free(p); }
};

// One request: the client and the parsed address it fetches (libcurl reads the address from the
// handle during the transfer, so both live as long as the request).
struct Request {
    Url url;
    Easy easy;
};

// The address parsed once; the checks and the transfer both read this one parse, so they cannot
// disagree about the host.
Result<Url> parse_address(const std::string& text) {
    init_curl_once();
    Url url(curl_url());
    if (!url) return Error("failed to initialise the HTTP client");
    // libcurl reads C strings: a NUL inside would cut the address short.
    if (text.find('\0') != std::string::npos) {
        return Error("not a URL: " + std::string(curl_url_strerror(CURLUE_MALFORMED_INPUT)));
    }
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        return Error("not a URL: " + std::string(curl_url_strerror(rc)));
    }
    return url;
}

Status check_parsed_address(CURLU* url) {
    CurlText scheme;
    if (curl_url_get(url, CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK) return Error("not a URL: no scheme");
    const std::string_view scheme_text(scheme.p);
    if (scheme_text == "https") return {};
    if (scheme_text != "http") return Error("scheme " + std::string(scheme_text) + " is not https");
    CurlText host;
    if (curl_url_get(url, CURLUPART_HOST, &host.p, 0) != CURLUE_OK) return Error("not a URL: no host");
    if (is_loopback_host(host.p)) return {};
    return Error("plain http only reaches this machine (localhost, 127.0.0.0/8, ::1), not " + std::string(host.p) +
                 ": use https");
}

struct Sink {
    uint64_t max_bytes = 0;
    uint64_t received = 0;
    bool over_limit = false;
    std::string* text = nullptr;
    std::FILE* file = nullptr;
    bool write_failed = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (sink->received + n > sink->max_bytes) {
        sink->over_limit = true;
        return CURL_WRITEFUNC_ERROR;
    }
    sink->received += n;
    if (sink->text) {
        sink->text->append(data, n);
    } else if (std::fwrite(data, 1, n, sink->file) != n) {
        sink->write_failed = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

std::string user_agent() { return "orvelstream/" + std::string(config::version); }

Result<Request> make_request(const std::string& address, const FetchLimits& limits, const TlsTrust& trust, Sink& sink,
                             char* errbuf) {
    auto url = parse_address(address);
    if (!url) return url.error();
    if (auto allowed = check_parsed_address(url->get()); !allowed) return allowed.error();
    Request request{std::move(*url), Easy(curl_easy_init())};
    if (!request.easy) return Error("failed to initialise the HTTP client");
    CURL* c = request.easy.get();
    const std::string agent = user_agent();
    const bool ok =
        curl_easy_setopt(c, CURLOPT_CURLU, request.url.get()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        // Whatever the start, a redirect leads to https or nowhere: https never falls back to
        // http, and http (this machine only) never reaches out to another host over http.
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count() * 1000)) ==
            CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count() * 1000)) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.min_bytes_per_second) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count())) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes)) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
        (trust.ca_file.empty() || curl_easy_setopt(c, CURLOPT_CAINFO, trust.ca_file.c_str()) == CURLE_OK);
    if (!ok) return Error("failed to initialise the HTTP client");
    return request;
}

Status perform(CURL* c, const Sink& sink, const char* errbuf, const FetchLimits& limits) {
    const CURLcode code = curl_easy_perform(c);
    if (code == CURLE_OK) return {};
    if (sink.over_limit || code == CURLE_FILESIZE_EXCEEDED) {
        return Error("the answer is larger than " + std::to_string(limits.max_bytes) + " bytes");
    }
    if (sink.write_failed) return Error("cannot write the download: " + Error::last_os().message());
    // The first address was checked to be http or https: only a redirect gets here.
    if (code == CURLE_UNSUPPORTED_PROTOCOL) {
        return Error("redirected away from https: updates follow redirects to https only");
    }
    // libcurl's detailed text names host and port at most, never the path.
    return Error(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code)));
}

}  // namespace

Status check_fetch_address(const std::string& url) {
    auto parsed = parse_address(url);
    if (!parsed) return parsed.error();
    return check_parsed_address(parsed->get());
}

bool is_loopback_host(std::string_view host) {
    std::string lower(host);
    for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (lower == "localhost") return true;
    if (lower.size() > 2 && lower.front() == '[' && lower.back() == ']') {
        std::string inner = lower.substr(1, lower.size() - 2);
        inner = inner.substr(0, inner.find('%'));  // a zone id names the interface, not the address
        in6_addr v6{};
        if (::inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
        // ::ffff:127.x.y.z is the IPv4 loopback reached over an IPv6 socket.
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    // The parser writes every IPv4 form ("127.1", "0x7f.0.0.1", "2130706433") as a dotted quad.
    in_addr v4{};
    if (::inet_pton(AF_INET, lower.c_str(), &v4) != 1) return false;
    return (ntohl(v4.s_addr) >> 24) == 127;
}

Result<TextResponse> fetch_text(const std::string& url, const FetchLimits& limits, const TlsTrust& trust) {
    TextResponse response;
    Sink sink;
    sink.max_bytes = limits.max_bytes;
    sink.text = &response.body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    auto request = make_request(url, limits, trust, sink, errbuf);
    if (!request) return request.error();
    CURL* c = request->easy.get();
    if (auto done = perform(c, sink, errbuf, limits); !done) return done.error();
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

Status download_file(const std::string& url, const std::filesystem::path& file, const FetchLimits& limits,
                     const TlsTrust& trust) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(file.c_str(), "wbe"), &std::fclose);
    if (!out) return Error("cannot create the download file: " + Error::last_os().message());
    Sink sink;
    sink.max_bytes = limits.max_bytes;
    sink.file = out.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    auto request = make_request(url, limits, trust, sink, errbuf);
    if (!request) return request.error();
    CURL* c = request->easy.get();
    // An error status must not leave an error page behind as if it were the bundle.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    if (auto done = perform(c, sink, errbuf, limits); !done) return done.error();
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return Error("the server answered " + std::to_string(status));
    if (std::fflush(out.get()) != 0 || ::fsync(fileno(out.get())) != 0) {
        return Error("cannot write the download: " + Error::last_os().message());
    }
    return {};
}

std::string address_for_log(const std::string& url) {
    CURLU* u = curl_url();
    std::string out = "<invalid URL>";
    if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            out = std::string(scheme) + "://" + host + ":" + port + "/…";
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

}  // namespace orvel::updater
