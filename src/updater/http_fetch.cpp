/*
 * Fetches an address with libcurl, into a string or into a file, along one shared path: parse and
 * vet the address, configure a client, run it, turn failures into error texts. The calling
 * function owns the Sink and the error buffer, and libcurl keeps pointers to both, so they must
 * outlive the request. on_body counts what arrives and notes why it stopped; perform reads those
 * notes to choose the message. fetch_text hands the HTTP status to its caller, while download_file
 * accepts only 200.
 */
#include "updater/http_fetch.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "core/build_config.h"
#include "net/curl_handles.h"
#include "net/url.h"

namespace orvel::updater {
namespace {

using net::Easy;
using net::Url;

// One request: the client and the parsed address it fetches (libcurl reads the address from the
// handle during the transfer, so both live as long as the request).
struct Request {
    // Declared before the client because members are destroyed in reverse: the client goes first,
    // then the address it points to.
    Url url;
    Easy easy;
};

// The address parsed once; the checks and the transfer both read this one parse, so they cannot
// disagree about the host.
Result<Url> parse_address(const std::string& text) {
    auto url = net::parse_url(text);
    if (!url) return Error("not a URL: " + url.error().message());
    return url;
}

// https passes whatever the host, plain http only for a host is_loopback_host accepts, and other
// schemes such as ftp or file are refused. Redirect targets do not come through here; the redirect
// options in make_request govern those.
Status check_parsed_address(CURLU* url) {
    const net::UrlParts parts = net::url_parts(url);
    if (parts.scheme.empty()) return Error("not a URL: no scheme");
    if (parts.scheme == "https") return {};
    if (parts.scheme != "http") return Error("scheme " + parts.scheme + " is not https");
    if (parts.host.empty()) return Error("not a URL: no host");
    if (net::is_loopback_host(parts.host)) return {};
    return Error("plain http only reaches this machine (localhost, 127.0.0.0/8, ::1), not " + parts.host +
                 ": use https");
}

// Where the body goes and what became of it. A caller sets either `text` or `file`: with neither,
// on_body would hand fwrite a null stream. It must also set max_bytes, as the default 0 refuses
// any non-empty body.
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
    // Tested before storing, so the limit is never exceeded even briefly: with a limit of 1000 and
    // 900 received, a block of 200 stops the transfer and 900 bytes remain. A body of exactly 1000
    // passes.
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
    // The address is moved in only after it was vetted, and CURLOPT_CURLU below uses that same
    // parse instead of reading the text again.
    Request request{std::move(*url), Easy(curl_easy_init())};
    if (!request.easy) return Error("failed to initialise the HTTP client");
    CURL* c = request.easy.get();
    // A local is enough: libcurl copies string options. It does not copy `errbuf` or `sink`, which
    // is why those come from the caller.
    const std::string agent = user_agent();
    // The chain stops at the first option libcurl rejects, and one rejection fails the request, so
    // no transfer runs without its redirect rule, time limits or size cap. Connect and total
    // timeouts are given in seconds and set in milliseconds (30 becomes 30000). The low-speed pair
    // ends a transfer that stays below min_bytes_per_second for stall_timeout seconds.
    // CURLOPT_MAXFILESIZE_LARGE can refuse an announced length before the body arrives; on_body
    // covers answers that announce none.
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
    // The sink is asked before the code is interpreted: an exceeded limit and a failed write both
    // stop on_body the same way, and libcurl reports both as a write error.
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

// Applies the same parse and rules as a fetch, without creating a client, so an address can be
// vetted ahead of time.
Status check_fetch_address(const std::string& url) {
    auto parsed = parse_address(url);
    if (!parsed) return parsed.error();
    return check_parsed_address(parsed->get());
}

Result<TextResponse> fetch_text(const std::string& url, const FetchLimits& limits, const TlsTrust& trust) {
    TextResponse response;
    Sink sink;
    sink.max_bytes = limits.max_bytes;
    sink.text = &response.body;
    // Declared before the request, as `sink` is, so both are destroyed after the client that
    // points to them.
    char errbuf[CURL_ERROR_SIZE] = {0};
    auto request = make_request(url, limits, trust, sink, errbuf);
    if (!request) return request.error();
    CURL* c = request->easy.get();
    if (auto done = perform(c, sink, errbuf, limits); !done) return done.error();
    // An answer such as 404 also gets here and counts as success, with its error page as the body;
    // callers have to look at `status`.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

Status download_file(const std::string& url, const std::filesystem::path& file, const FetchLimits& limits,
                     const TlsTrust& trust) {
    // "w" empties an existing file and "e" keeps the descriptor from programs started meanwhile.
    // The file is opened before the address is vetted, so a failed call can leave an empty or
    // partial file behind.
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
    // CURLOPT_FAILONERROR covers 400 and above. This catches the rest, such as 204 with no body or
    // 206 with only a part.
    if (status != 200) return Error("the server answered " + std::to_string(status));
    // fflush must come first: it passes stdio's buffer to the kernel, and fsync then sends that to
    // disk. Late write errors have to be found here, because the unique_ptr discards what fclose
    // returns.
    if (std::fflush(out.get()) != 0 || ::fsync(fileno(out.get())) != 0) {
        return Error("cannot write the download: " + Error::last_os().message());
    }
    return {};
}

}  // namespace orvel::updater
