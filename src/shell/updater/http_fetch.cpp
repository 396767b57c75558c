/*
 * Runs the updater's transfers as blocking libcurl requests and shortens addresses for the log.
 * fetch_text and download_file each keep a Sink and an error buffer on their stack, let
 * make_request tie both to a new handle, and call perform, which runs the transfer and turns a
 * failure into a message. During perform, libcurl calls on_body for each piece of the body, which
 * goes to memory or to the file while it is counted against the limit.
 */
#include "shell/updater/http_fetch.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/build_config.h"

namespace orvel::updater {
namespace {

// curl_global_init has to come before other libcurl use; call_once makes threads that arrive
// together wait until it is done.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Where a body goes and why it was stopped. Either text or file must be set; text wins if both
// are. With max_bytes left at 0, the first byte is refused.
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
    // Checked before anything is stored, so the limit is never passed: with a limit of 100 and 90
    // received, a piece of 10 is taken and one of 11 ends the transfer. This also covers an answer
    // whose size was not announced.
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

// libcurl copies the strings it is given, so agent may end with this function. It keeps plain
// pointers to sink and errbuf, which must stay in place until the transfer is over.
Result<Easy> make_request(const std::string& url, const FetchLimits& limits, Sink& sink, char* errbuf) {
    init_curl_once();
    Easy easy(curl_easy_init());
    if (!easy) return Error("failed to initialise the HTTP client");
    CURL* c = easy.get();
    const std::string agent = user_agent();
    // The chain stops at the first option libcurl refuses, so no request runs with a limit or the
    // protocol restriction missing. NOSIGNAL keeps libcurl's time-outs from using signals, which
    // do not suit a program with threads. Seconds become milliseconds: 15 is passed as 15000.
    const bool ok =
        curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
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
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
    if (!ok) return Error("failed to initialise the HTTP client");
    return easy;
}

Status perform(CURL* c, const Sink& sink, const char* errbuf, const FetchLimits& limits) {
    const CURLcode code = curl_easy_perform(c);
    if (code == CURLE_OK) return {};
    // The sink's flags come before libcurl's own text, because a stop by on_body is reported
    // merely as a write error.
    if (sink.over_limit || code == CURLE_FILESIZE_EXCEEDED) {
        return Error("the answer is larger than " + std::to_string(limits.max_bytes) + " bytes");
    }
    if (sink.write_failed) return Error("cannot write the download: " + Error::last_os().message());
    // libcurl's detailed text names host and port at most, never the path.
    return Error(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code)));
}

}  // namespace

Result<TextResponse> fetch_text(const std::string& url, const FetchLimits& limits) {
    TextResponse response;
    Sink sink;
    sink.max_bytes = limits.max_bytes;
    // The body grows inside response while the transfer runs; on an error response is dropped, so
    // a partial body never reaches the caller.
    sink.text = &response.body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    auto easy = make_request(url, limits, sink, errbuf);
    if (!easy) return easy.error();
    if (auto done = perform(easy->get(), sink, errbuf, limits); !done) return done.error();
    curl_easy_getinfo(easy->get(), CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

Status download_file(const std::string& url, const std::filesystem::path& file, const FetchLimits& limits) {
    // The file is created or emptied before the request is made, so even a failed connection
    // leaves an empty file. The "e" closes it in programs started meanwhile.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(file.c_str(), "wbe"), &std::fclose);
    if (!out) return Error("cannot create the download file: " + Error::last_os().message());
    Sink sink;
    sink.max_bytes = limits.max_bytes;
    sink.file = out.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    auto easy = make_request(url, limits, sink, errbuf);
    if (!easy) return easy.error();
    // An error status must not leave an error page behind as if it were the bundle.
    curl_easy_setopt(easy->get(), CURLOPT_FAILONERROR, 1L);
    if (auto done = perform(easy->get(), sink, errbuf, limits); !done) return done.error();
    long status = 0;
    curl_easy_getinfo(easy->get(), CURLINFO_RESPONSE_CODE, &status);
    // FAILONERROR stops only at 400 and above; this check also turns away others such as 204.
    if (status != 200) return Error("the server answered " + std::to_string(status));
    // fflush must come first, as fsync only reaches what has left the stdio buffer. A full disk
    // may show only here, and the result of the later fclose is not looked at.
    if (std::fflush(out.get()) != 0 || ::fsync(fileno(out.get())) != 0) {
        return Error("cannot write the download: " + Error::last_os().message());
    }
    return {};
}

// User name, password, path and query are left out. The port is shown even if the address has
// none, 443 for https.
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
