#include "webrtc_pub/whip.h"

#include <curl/curl.h>
#include <iconv.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/ascii.h"
#include "core/log.h"
#include "core/printable_text.h"
#include "core/secret_pieces.h"
#include "net/address_class.h"
#include "net/curl_handles.h"
#include "net/url.h"
#include "webrtc_pub/whip_link.h"
#include "webrtc_pub/whip_policy.h"

namespace orvel::webrtc_pub {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// ---------------------------------------------------------------------------------------------
// HTTP

// libcurl's set-up, handles and URL helpers are shared with the updater (src/net/).
using net::Easy;
using net::init_curl_once;
using net::parse_absolute_url;
using net::redact_url;
using net::resolve_url_reference;
using net::Slist;
using net::url_parts;
using net::UrlParts;

// Headers of the final response: curl reports every response of the exchange (an interim 100
// Continue, for instance), so each status line starts the list afresh.
struct ResponseHeaders {
    std::optional<std::string> location;
    std::optional<std::string> etag;
    std::vector<std::string> links;  // every Link header's value
    std::string content_type;
    bool interim = false;   // the current response is a 1xx one
    bool complete = false;  // a final response's header block has ended
};

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<ResponseHeaders*>(user);
    std::string_view line(data, size * count);
    if (starts_with(line, "HTTP/")) {
        *headers = ResponseHeaders{};
        size_t space = line.find(' ');
        headers->interim = space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
        return size * count;
    }
    // Trailer fields after a chunked body are not part of the response's header block.
    if (headers->complete) return size * count;
    if (line == "\r\n" || line == "\n") {
        headers->complete = !headers->interim;
        return size * count;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string name = ascii_lower(line.substr(0, colon));
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (name == "location") {
        if (!headers->location) headers->location = std::string(value);
    } else if (name == "content-type") {
        headers->content_type = std::string(value);
    } else if (name == "etag") {
        if (!headers->etag) headers->etag = std::string(value);
    } else if (name == "link") {
        headers->links.emplace_back(value);
    }
    return size * count;
}

// The response body, up to a cap: an answer is a few kilobytes, and an endpoint must not be
// able to fill the program's memory.
struct CappedBody {
    std::string text;
    size_t cap;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<CappedBody*>(user);
    const size_t n = size * count;
    if (body->text.size() + n > body->cap) {
        body->text.append(data, body->cap - body->text.size());
        body->too_large = true;
        return 0;  // ends the transfer
    }
    body->text.append(data, n);
    return n;
}

// An error body goes into the start's error text, which the page shows and the command line prints.
constexpr size_t kErrorBodyShown = 300;
// How much of an error body is cleaned for that: hidden pieces shrink to one character, so this
// still fills what is shown.
constexpr size_t kErrorBodyExamined = 16 * kErrorBodyShown;
// A logged answer line: format lines are a few hundred bytes; an endless one is cut.
constexpr size_t kAnswerLineLogged = 1024;

// The client's own description of a failed exchange. libcurl's detailed text names host and port
// but never the path; the check below keeps it that way should a message ever quote the URL.
Error client_error(CURLcode code, const char* detail, const std::string& url) {
    std::string text = (detail != nullptr && detail[0] != '\0') ? detail : curl_easy_strerror(code);
    if (!url.empty()) {
        for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at)) {
            std::string redacted = redact_url(url);
            text.replace(at, url.size(), redacted);
            at += redacted.size();
        }
    }
    return Error(std::move(text));
}

Error client_build_error() { return Error("failed to initialise the HTTP client"); }

std::string percent_decoded(const std::string& text) {
    int length = 0;
    char* decoded = curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()), &length);
    if (decoded == nullptr) return text;
    std::string out(decoded, static_cast<size_t>(length));
    curl_free(decoded);
    return out;
}

void replace_all(std::string& text, const std::string& what, std::string_view with) {
    if (what.empty()) return;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// Each path segment and query value of the WHIP address, as written and percent-decoded: any of
// them may be the publishing credential (a stream key segment, a token parameter).
std::vector<std::string> address_pieces(const UrlParts& whip) {
    std::vector<std::string> pieces;
    auto add = [&pieces](std::string_view list, char separator, bool values_only) {
        while (true) {
            const size_t end = list.find(separator);
            std::string_view piece = list.substr(0, end);
            if (const size_t eq = piece.find('='); values_only && eq != std::string_view::npos) {
                piece.remove_prefix(eq + 1);  // "token=…": the name is no secret
            }
            if (!piece.empty()) pieces.emplace_back(piece);
            if (end == std::string_view::npos) break;
            list.remove_prefix(end + 1);
        }
    };
    add(whip.path, '/', false);
    add(whip.query, '&', true);
    for (size_t i = 0, n = pieces.size(); i < n; ++i) {
        if (std::string decoded = percent_decoded(pieces[i]); decoded != pieces[i]) pieces.push_back(decoded);
    }
    return pieces;
}

// An error body fit for an error text: the WHIP address's path and query (the publishing
// credential, should the endpoint echo it) replaced by "/…", any other piece of 8 or more
// characters of a path segment or query value, in whatever letter case, by "…", control
// characters gone, and short. The body stays (minus those pieces) because it is often the only
// explanation of a refusal ("stream key expired").
std::string shown_error_body(std::string body, const std::vector<std::string>& urls, const std::string& token) {
    // Only the start is ever shown, and cleaning a whole megabyte took a fifth of a second. An echo
    // cut in two here is still hidden where 8 or more of its characters stay, as any piece is.
    if (body.size() > kErrorBodyExamined) {
        size_t cut = kErrorBodyExamined;
        while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
        body.resize(cut);
    }
    std::vector<std::string> secrets;
    std::vector<std::string> pieces;
    for (const std::string& url : urls) {
        const UrlParts whip = url_parts(url);
        if (!whip.query.empty()) secrets.push_back(whip.path + "?" + whip.query);
        if (whip.path.size() > 1) secrets.push_back(whip.path);
        if (!whip.query.empty()) secrets.push_back(whip.query);
        for (auto& piece : address_pieces(whip)) pieces.push_back(std::move(piece));
    }
    if (!token.empty()) pieces.push_back(token);
    for (size_t i = 0, n = secrets.size(); i < n; ++i) {
        if (std::string decoded = percent_decoded(secrets[i]); decoded != secrets[i]) secrets.push_back(decoded);
    }
    // Longest first, so the whole of path and query goes before its pieces are looked for.
    std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& secret : secrets) replace_all(body, secret, "/\u2026");
    return printable_text(without_secret_pieces(body, pieces), kErrorBodyShown);
}

// Judges each address libcurl is about to connect to by the request's rules (whip_policy.h): a
// refused one gets no socket, so not a single packet goes there, and the request fails. Judging
// the very address connected to leaves no gap between a check of a name and its use.
struct ConnectGuard {
    ConnectRules rules;
    std::optional<Error> refused;  // the first refusal's reason
};

curl_socket_t open_guarded_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* guard = static_cast<ConnectGuard*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN) {
        if (Status allowed = connection_allowed(guard->rules, net::address_class(&address->addr)); !allowed) {
            if (!guard->refused) guard->refused = allowed.error();
            return CURL_SOCKET_BAD;
        }
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// An address written in the URL (or "localhost") is judged before anything is tried: through a
// proxy, the connections themselves only ever reach the proxy.
std::optional<Error> literal_refusal(const std::string& url, const ConnectRules& rules) {
    const auto literal = net::host_address_class(url_parts(url).host);
    if (!literal) return std::nullopt;
    if (Status allowed = connection_allowed(rules, *literal); !allowed) return allowed.error();
    return std::nullopt;
}

// The refusal as the error of a request to `url`: "http://127.0.0.1:8080/… refused: <why>".
Error refused_error(const std::string& url, const Error& why, const char* what = "") {
    return Error(std::string(what) + redact_url(url) + " refused: " + why.message());
}

// Settings every request shares: no signals (we run on worker threads), only HTTP(S), since a
// resource URL comes from the endpoint's answer and must not steer the client to files or other
// protocols, and the guard over where it connects.
bool common_setup(CURL* c, const std::string& url, char* errbuf, ConnectGuard* guard) {
    return curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
           curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
           curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
           curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
           curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_guarded_socket) == CURLE_OK &&
           curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, guard) == CURLE_OK;
}

// ---------------------------------------------------------------------------------------------
// Text decoding

void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// UTF-8 with every maximal invalid subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    const size_t n = in.size();
    auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < n) {
        unsigned char b = byte(i);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        size_t need = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            append_replacement(out);
            ++i;
            continue;
        }
        size_t j = i + 1;
        size_t got = 0;
        while (got < need && j < n) {
            unsigned char c = byte(j);
            unsigned char min = got == 0 ? lo : 0x80;
            unsigned char max = got == 0 ? hi : 0xBF;
            if (c < min || c > max) break;
            ++got;
            ++j;
        }
        if (got == need) {
            out.append(in.substr(i, j - i));
        } else {
            append_replacement(out);
        }
        i = j;
    }
    return out;
}

std::optional<std::string> charset_of(std::string_view content_type) {
    size_t semi = content_type.find(';');
    while (semi != std::string_view::npos) {
        std::string_view rest = content_type.substr(semi + 1);
        size_t next = rest.find(';');
        std::string_view param = trim_ows(rest.substr(0, next));
        size_t eq = param.find('=');
        if (eq != std::string_view::npos && ascii_lower(trim_ows(param.substr(0, eq))) == "charset") {
            std::string_view value = trim_ows(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            if (!value.empty()) return ascii_lower(value);
        }
        semi = next == std::string_view::npos ? next : semi + 1 + next;
    }
    return std::nullopt;
}

// Converts from a named charset with iconv; nullopt when iconv does not know the name.
std::optional<std::string> convert_to_utf8(std::string_view in, const std::string& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    std::vector<char> buf(4096);
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    while (src_left > 0) {
        char* dst = buf.data();
        size_t dst_left = buf.size();
        size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
        out.append(buf.data(), static_cast<size_t>(dst - buf.data()));
        if (rc == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            // An invalid or truncated sequence: one replacement character, then go on after it.
            append_replacement(out);
            ++src;
            --src_left;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    // Flush any shift state.
    char* dst = buf.data();
    size_t dst_left = buf.size();
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buf.data(), static_cast<size_t>(dst - buf.data()));
    iconv_close(cd);
    return out;
}

bool visible_ascii_or_tab(std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    return true;
}

}  // namespace

std::string http_status_text(long status) {
    struct Phrase {
        long code;
        const char* text;
    };
    static constexpr Phrase kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& p : kPhrases) {
        if (p.code == status) return std::to_string(status) + " " + p.text;
    }
    return std::to_string(status);
}

std::string decode_http_body(std::string_view body, std::string_view content_type) {
    std::optional<std::string> charset = charset_of(content_type);
    if (charset && *charset != "utf-8" && *charset != "utf8") {
        if (auto converted = convert_to_utf8(body, *charset)) return *std::move(converted);
    }
    if (starts_with(body, "\xEF\xBB\xBF")) body.remove_prefix(3);
    return utf8_lossy(body);
}

namespace {

// One POST as it came back.
struct PostResponse {
    CURLcode rc = CURLE_OK;
    long status = 0;
    ResponseHeaders headers;
    CappedBody body{{}, kMaxAnswerBytes};
    Error client;                         // the client's own error when rc is not CURLE_OK
    std::optional<Error> refused;         // the policy refused every address: nothing was sent
    std::optional<AddressClass> reached;  // the class of the address it connected to
};

Result<PostResponse> perform_post(const std::string& url, std::string_view offer_sdp,
                                  const std::optional<std::string>& token, const ConnectRules& rules, long limit_ms) {
    init_curl_once();
    Easy easy(curl_easy_init());
    if (!easy) return client_build_error();
    CURL* c = easy.get();

    // "Expect:" with no value keeps libcurl from adding its own header to larger bodies.
    std::vector<std::string> lines = {"Content-Type: application/sdp", "Accept: application/sdp", "Expect:"};
    if (token) lines.push_back("Authorization: Bearer " + *token);
    Slist headers;
    for (const std::string& h : lines) {
        // On success the list's head stays the same pointer; on failure the list is left intact.
        curl_slist* head = curl_slist_append(headers.get(), h.c_str());
        if (head == nullptr) return client_build_error();
        if (!headers) headers.reset(head);
    }

    char errbuf[CURL_ERROR_SIZE] = {};
    auto response = std::make_unique<PostResponse>();
    if (auto refused = literal_refusal(url, rules)) {
        response->rc = CURLE_COULDNT_CONNECT;
        response->refused = std::move(refused);
        return std::move(*response);
    }
    ConnectGuard guard{rules, std::nullopt};
    bool set =
        common_setup(c, url, errbuf, &guard) && curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
        // Never a null pointer: libcurl would then read the body from standard input.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, offer_sdp.empty() ? "" : offer_sdp.data()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(offer_sdp.size())) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms > 0 ? limit_ms : 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &response->headers) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &response->body) == CURLE_OK;
    if (!set) return Error("WHIP POST offer failed", client_error(CURLE_FAILED_INIT, errbuf, url));

    response->rc = curl_easy_perform(c);
    if (response->rc != CURLE_OK) {
        response->client = client_error(response->rc, errbuf, url);
        response->refused = guard.refused;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response->status);
    char* ip = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && ip[0] != '\0') {
        // Through a proxy this is the proxy's address: the class of the place the request went.
        response->reached = net::address_class(std::string_view(ip)).value_or(AddressClass::Public);
    }
    return std::move(*response);
}

// How long the look-up of a resource's name may take at the start; an answer later than that
// leaves the judgement to each request to the resource.
constexpr auto kResourceLookupLimit = std::chrono::milliseconds(2000);
// How long the look-up of the announced servers' names may take, all at once.
constexpr auto kIceServerLookupLimit = std::chrono::milliseconds(2000);

// The address classes of the resource's host as it resolves now (none known: empty).
std::vector<AddressClass> resource_classes(const std::string& resource_url, std::optional<AddressClass> most_private) {
    // Nothing is more private than this machine: a WHIP address there needs no look-up.
    if (!most_private || *most_private == AddressClass::Loopback) return {};
    const std::string host = url_parts(resource_url).host;
    return net::resolve_address_classes({host}, kResourceLookupLimit).front();
}

// What a left-out line may be: a few lines explain, a thousand flood the log.
constexpr size_t kLeftOutLinesLogged = kMaxAnnouncedIceServers;

void log_announced_servers(const LinkIceServers& found, const AnnouncedIceServers& usable) {
    std::vector<std::string> why = found.ignored;
    why.insert(why.end(), usable.left_out.begin(), usable.left_out.end());
    for (size_t i = 0; i < why.size() && i < kLeftOutLinesLogged; ++i) {
        log::warn(log::target::whip, "[OrvelStream] WHIP answer: {}", why[i]);
    }
    if (why.size() > kLeftOutLinesLogged) {
        log::warn(log::target::whip, "[OrvelStream] WHIP answer: {} more ice-server links left out",
                  why.size() - kLeftOutLinesLogged);
    }
    for (const auto& server : usable.used) {
        // The URL alone: the credential that goes with it is never written anywhere.
        log::info(log::target::whip, "[OrvelStream] WHIP answer announces ICE server {}",
                  printable_text(server.urls.front(), kAnswerLineLogged));
    }
    if (usable.beyond_limit > 0) {
        log::warn(log::target::whip, "[OrvelStream] WHIP answer announces {} more ICE servers; the first {} are used",
                  usable.beyond_limit, kMaxAnnouncedIceServers);
    }
}

}  // namespace

Result<WhipAnswer> whip_post_offer(std::string_view whip_url, std::string_view offer_sdp,
                                   const WhipPostOptions& options) {
    auto parsed = parse_absolute_url(whip_url);
    if (!parsed.ok()) return Error("WHIP POST offer failed", std::move(parsed).error());
    const std::string& first_url = parsed.value();
    // Filled in as the chain goes: whether it left the origin, and the class of the WHIP address.
    WhipAuth auth{options.bearer_token, first_url, false, std::nullopt};
    const auto deadline = std::chrono::steady_clock::now() + options.time_limit;

    std::string url = first_url;
    // Every address the offer went to: error bodies are cleaned of each.
    std::vector<std::string> visited = {first_url};
    for (int hop = 0;; ++hop) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const std::optional<std::string> token = auth.token_for(url);
        auto performed = perform_post(url, offer_sdp, token, connect_rules(url, token, auth.most_private),
                                      static_cast<long>(left.count()));
        if (!performed.ok()) return std::move(performed).error();
        PostResponse& r = performed.value();
        if (r.refused) {
            return Error("WHIP POST offer failed", refused_error(url, *r.refused, hop == 0 ? "" : "redirect to "));
        }
        if (r.rc != CURLE_OK && !r.headers.complete) return Error("WHIP POST offer failed", std::move(r.client));
        // The WHIP address's class is where its first POST went; no later request goes further in.
        if (hop == 0) auth.most_private = r.reached.value_or(AddressClass::Public);

        const bool redirect =
            (r.status == 307 || r.status == 308) && r.headers.location && visible_ascii_or_tab(*r.headers.location);
        if (redirect) {
            auto target = resolve_url_reference(url, *r.headers.location);
            if (target.ok()) {
                if (hop >= kMaxWhipRedirects) {
                    return Error("WHIP POST offer failed",
                                 Error(fmt::format("more than {} redirects", kMaxWhipRedirects)));
                }
                if (Status allowed = redirect_scheme_allowed(url, target.value()); !allowed) {
                    return Error("WHIP POST offer failed",
                                 refused_error(target.value(), allowed.error(), "redirect to "));
                }
                log::info(log::target::whip, "[OrvelStream] WHIP POST redirected ({}) to {}",
                          http_status_text(r.status), redact_url(target.value()));
                url = std::move(target).value();
                if (!same_origin(url, first_url)) auth.left_origin = true;
                visited.push_back(url);
                continue;
            }
        }

        const bool success = r.status >= 200 && r.status <= 299;
        if (!success) {
            // A failure's body only explains it: what arrived of it is enough.
            std::string text = r.rc == CURLE_OK || r.body.too_large
                                   ? decode_http_body(r.body.text, r.headers.content_type)
                                   : std::string();
            return Error(fmt::format("WHIP POST offer status {}: {}", http_status_text(r.status),
                                     shown_error_body(std::move(text), visited, options.bearer_token)));
        }
        // An answer must arrive whole: a cut one is no answer at all.
        if (r.body.too_large) {
            return Error("WHIP POST offer failed", Error(fmt::format("answer larger than {} bytes", kMaxAnswerBytes)));
        }
        if (r.rc != CURLE_OK) return Error("WHIP POST offer failed", std::move(r.client));

        std::optional<std::string> location = r.headers.location;
        std::string text = decode_http_body(r.body.text, r.headers.content_type);
        if (!location) return Error("WHIP POST missing Location header");
        if (!visible_ascii_or_tab(*location)) return Error("failed to convert header to a str");
        auto resource = resolve_url_reference(url, *location);
        if (!resource.ok()) return Error("bad Location URL", std::move(resource).error());
        if (auto allowed = check_resource_url(url, *resource); !allowed) {
            return Error("bad Location URL", allowed.error());
        }
        // The resource's place is judged now, so that a start never leaves a session there, and
        // again by each request to it.
        if (auto allowed = resource_allowed(auth.most_private, resource_classes(*resource, auth.most_private));
            !allowed) {
            return Error("bad Location URL", allowed.error());
        }
        LinkIceServers found = ice_servers_from_links(r.headers.links);
        AnnouncedIceServers usable =
            usable_announced_servers(found.servers, auth.most_private, [](const std::vector<std::string>& hosts) {
                return net::resolve_address_classes(hosts, kIceServerLookupLimit);
            });
        log_announced_servers(found, usable);
        std::optional<std::string> etag;
        if (r.headers.etag && visible_ascii_or_tab(*r.headers.etag)) etag = r.headers.etag;
        return WhipAnswer{std::move(text), std::move(resource).value(), std::move(etag), std::move(usable.used),
                          std::move(auth)};
    }
}

Status check_resource_url(std::string_view whip_url, std::string_view resource_url) {
    const std::string resource_scheme = url_parts(resource_url).scheme;
    if (resource_scheme != "http" && resource_scheme != "https") {
        return Error("scheme " + (resource_scheme.empty() ? std::string("(none)") : resource_scheme) +
                     " is not http or https");
    }
    if (url_parts(whip_url).scheme == "https" && resource_scheme != "https") {
        return Error("an https WHIP address cannot move to http");
    }
    return {};
}

Status whip_delete(std::string_view resource_url, const WhipDeleteOptions& options) {
    init_curl_once();
    Easy easy(curl_easy_init());
    if (!easy) return client_build_error();
    CURL* c = easy.get();

    std::string url(resource_url);
    Slist headers;
    const std::optional<std::string> token = options.auth.token_for(url);
    if (token) {
        headers.reset(curl_slist_append(nullptr, ("Authorization: Bearer " + *token).c_str()));
        if (!headers) return client_build_error();
    }
    ConnectGuard guard{connect_rules(url, token, options.auth.most_private), std::nullopt};
    if (auto refused = literal_refusal(url, guard.rules)) return refused_error(url, *refused);
    char errbuf[CURL_ERROR_SIZE] = {};
    const long idle_s = static_cast<long>(options.idle_timeout.count());
    const long limit_ms = static_cast<long>(options.time_limit.count());
    // The answer's status is all that counts: its body is never waited for, so neither a body
    // that stalls nor one cut off can hold or fail the stop.
    bool set = common_setup(c, url, errbuf, &guard) &&
               curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE") == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_NOBODY, 1L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())) ==
                   CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms > 0 ? limit_ms : 1L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, idle_s > 0 ? idle_s : 1L) == CURLE_OK;
    if (!set) return client_error(CURLE_FAILED_INIT, errbuf, url);

    if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
        return guard.refused ? refused_error(url, *guard.refused) : client_error(rc, errbuf, url);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        log::warn(log::target::whip, "WHIP DELETE non-success status {}", http_status_text(status));
    }
    return {};
}

namespace {

int on_patch_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel != nullptr && cancel->load() ? 1 : 0;  // non-zero abandons the transfer
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

Result<PatchOutcome> whip_patch_candidates(std::string_view resource_url, std::string_view fragment,
                                           const WhipPatchOptions& options) {
    init_curl_once();
    Easy easy(curl_easy_init());
    if (!easy) return client_build_error();
    CURL* c = easy.get();
    const std::string url(resource_url);

    std::vector<std::string> lines = {"Content-Type: application/trickle-ice-sdpfrag", "Expect:"};
    if (options.etag) lines.push_back("If-Match: " + *options.etag);
    const std::optional<std::string> token = options.auth.token_for(url);
    if (token) lines.push_back("Authorization: Bearer " + *token);
    Slist headers;
    for (const std::string& h : lines) {
        curl_slist* head = curl_slist_append(headers.get(), h.c_str());
        if (head == nullptr) return client_build_error();
        if (!headers) headers.reset(head);
    }
    ConnectGuard guard{connect_rules(url, token, options.auth.most_private), std::nullopt};
    if (auto refused = literal_refusal(url, guard.rules)) {
        return Error("WHIP PATCH failed", refused_error(url, *refused));
    }
    char errbuf[CURL_ERROR_SIZE] = {};
    const long limit_ms = static_cast<long>(options.time_limit.count());
    bool set = common_setup(c, url, errbuf, &guard) &&
               curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PATCH") == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_POSTFIELDS, fragment.empty() ? "" : fragment.data()) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(fragment.size())) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms > 0 ? limit_ms : 1L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard_body) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_patch_progress) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_XFERINFODATA, options.cancel) == CURLE_OK;
    if (!set) return Error("WHIP PATCH failed", client_error(CURLE_FAILED_INIT, errbuf, url));
    if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
        return Error("WHIP PATCH failed",
                     guard.refused ? refused_error(url, *guard.refused) : client_error(rc, errbuf, url));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) return PatchOutcome::Accepted;
    if (status == 405 || status == 501) return PatchOutcome::NotSupported;
    return Error(fmt::format("WHIP PATCH status {}", http_status_text(status)));
}

void log_whip_answer(std::string_view resource_url, std::string_view answer_sdp) {
    log::info(log::target::webrtc_pub, "[OrvelStream] WHIP resource URL: {}", redact_url(resource_url));
    std::string_view rest = answer_sdp;
    while (true) {
        size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() >= 7) {
            // The endpoint wrote these lines: no control character of theirs reaches a terminal.
            if (starts_with(line, "a=fmtp:") && line.find("profile-level-id") != std::string_view::npos) {
                log::info(log::target::webrtc_pub, "[OrvelStream] WHEP answer fmtp: {}",
                          printable_text(line, kAnswerLineLogged));
            } else if (line.size() >= 9 && starts_with(line, "a=rtpmap:") &&
                       line.find("H264") != std::string_view::npos) {
                log::info(log::target::webrtc_pub, "[OrvelStream] WHEP answer rtpmap: {}",
                          printable_text(line, kAnswerLineLogged));
            }
        }
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
}

}  // namespace orvel::webrtc_pub
