// The program's side of the WHIP exchange: one POST of the SDP offer (following a temporary or
// permanent redirect to another ingest node), answered with the SDP answer, the URL of the session
// resource, its ETag and the ICE servers the endpoint announces; PATCH requests that trickle the
// candidates found after the POST; one DELETE of the resource when the stream ends.
//
// Where each request may go and whether it carries the bearer token is whip_policy.h's to say:
// every connection is judged by the address it is about to be made to, before anything is sent. A
// bearer token, when one is given, goes as "Authorization: Bearer <token>" only as that policy
// allows; it is never logged, and error texts are cleaned of it as of the WHIP address.
//
// Every call builds its own HTTP client and blocks the calling thread until it is done; callers
// run them on a worker thread. Nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <atomic>
#include <optional>
#include <vector>

#include "core/error.h"
#include "net/url.h"
#include "webrtc_pub/rtc/ice_server.h"
#include "webrtc_pub/whip_policy.h"

namespace orvel::webrtc_pub {

// What a successful POST yields.
struct WhipAnswer {
    std::string answer_sdp;                   // the response body, as text
    std::string resource_url;                 // the Location answer resolved against the URL that answered (absolute)
    std::optional<std::string> etag;          // the answer's ETag, as sent (quotes included)
    std::vector<rtc::IceServer> ice_servers;  // from Link rel="ice-server" headers, one URL each
    // For the PATCHes and the DELETE of the resource: the token (unless the POST left the WHIP
    // address's origin) and the most private class of address they may reach.
    WhipAuth auth;
};

// At most this many redirects (307 or 308) are followed on the POST.
inline constexpr int kMaxWhipRedirects = 3;

// The largest answer body taken: an SDP answer is a few kilobytes.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

// Limits of the requests. The defaults are the production values; tests pass shorter ones.
struct WhipPostOptions {
    // Overall limit of the POST: connecting, sending and receiving the whole response, redirects
    // included.
    std::chrono::milliseconds time_limit{20000};
    std::string bearer_token;  // sent to the whip URL's origin only (WhipAuth)
};

struct WhipDeleteOptions {
    // A stop waits for the DELETE, so it is bounded: an endpoint that accepts and never answers,
    // or answers a byte a minute, cannot hold the stop for ever.
    std::chrono::milliseconds time_limit{20000};
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::seconds idle_timeout{10};  // no byte received for this long
    WhipAuth auth;
};

struct WhipPatchOptions {
    std::chrono::milliseconds time_limit{10000};
    WhipAuth auth;
    std::optional<std::string> etag;  // sent as If-Match
    // Checked while the request runs: once true, the request is abandoned (the stream is stopping).
    const std::atomic<bool>* cancel = nullptr;
};

// POSTs the offer to the whip URL with the headers Content-Type and Accept "application/sdp" and,
// with a bearer token, Authorization. A 307 or 308 answer is followed with the same method and body
// (to https, or to http on this machine, at most kMaxWhipRedirects times, never to a more private
// address than the WHIP address's); any other 3xx is an error like any other status outside 2xx.
// Malformed or unusable Link headers, and announced servers the policy leaves out, are left out
// with a warning line "[OrvelStream] WHIP answer: <reason>" each, for the first
// kMaxAnnouncedIceServers of them, and one line "[OrvelStream] WHIP answer: <n> more ice-server
// links left out" for the rest (target orvelstream_lib::webrtc_pub::whip); usable servers beyond
// kMaxAnnouncedIceServers are counted in one line "[OrvelStream] WHIP answer announces <n> more
// ICE servers; the first 8 are used".
// Errors, as full text:
//   "WHIP POST offer failed: <client error>"        no response (refused, TLS, time limit, ...), or a
//                                                   2xx answer cut off or over kMaxAnswerBytes
//   "WHIP POST offer status 401 Unauthorized: <body>" any status outside 200..299; the body shown
//                                                   is cut to a few hundred bytes, without control
//                                                   characters, with the whip URL's path and query
//                                                   replaced by "/…" and any other piece of 8 or
//                                                   more characters of a path segment or query
//                                                   value, in any letter case, by "…"
//   "WHIP POST offer failed: redirect to https://host:port/… refused: only https, or http on this
//   machine"                                      a 307/308 to plain http elsewhere (or from https)
//   "WHIP POST offer failed: redirect to http://127.0.0.1:8080/… refused: a WHIP address on a
//   private network cannot send the client to this machine"
//                                                  a 307/308 to a more private address
//   "WHIP POST offer failed: http://10.0.0.5:8080/… refused: a bearer token goes only over https
//   or to this machine"                           a token for plain http on another machine
//   "WHIP POST offer failed: more than 3 redirects"
//   "WHIP POST missing Location header"
//   "failed to convert header to a str"              Location with a byte outside 32..126 / tab
//   "bad Location URL: <parser reason>"            also when it is not http(s), or http for an
//                                                   https whip URL, or a more private address
//                                                   than the WHIP address's ("a WHIP address on
//                                                   the public internet cannot send the client to
//                                                   this machine"), judged by what its host
//                                                   resolves to now, and again by each request
Result<WhipAnswer> whip_post_offer(std::string_view whip_url, std::string_view offer_sdp,
                                   const WhipPostOptions& options = {});

// Whether the session resource may live at `resource_url`: the DELETE goes there and carries the
// address whole, so it stays on http(s), and an https whip URL never hands it to plain http.
// Errors: "scheme ftp is not http or https", "an https WHIP address cannot move to http".
Status check_resource_url(std::string_view whip_url, std::string_view resource_url);

// DELETEs the session resource. An error only when no response arrived in time (the HTTP client's
// error) or the policy refused the address ("http://127.0.0.1:8080/… refused: <why>", nothing
// sent); a status outside 200..299 logs "WHIP DELETE non-success status <status>" at warning level
// and counts as success (a redirect too: it is not followed). The response body is never read.
Status whip_delete(std::string_view resource_url, const WhipDeleteOptions& options = {});

enum class PatchOutcome { Accepted, NotSupported };

// PATCHes a trickle fragment (Content-Type "application/trickle-ice-sdpfrag", If-Match with the
// ETag when one is known) to the session resource. A 2xx answer is Accepted; 405 or 501 mean the
// server takes no trickle (NotSupported). Errors: "WHIP PATCH failed: <client error>" (no
// response, or cancelled, or "<address> refused: <why>" from the policy, nothing sent), "WHIP
// PATCH status 412 Precondition Failed" (any other status; no body).
Result<PatchOutcome> whip_patch_candidates(std::string_view resource_url, std::string_view fragment,
                                           const WhipPatchOptions& options);

// Writes the info lines that follow a successful POST (target orvelstream_lib::webrtc_pub): the
// resource URL in its redacted form, then the answer's H.264 "a=fmtp:" and "a=rtpmap:" lines, their
// control characters replaced by spaces.
void log_whip_answer(std::string_view resource_url, std::string_view answer_sdp);

// "401 Unauthorized": the status number and its standard reason phrase (the number alone when the
// status has no standard phrase).
std::string http_status_text(long status);

// A response body as text: decoded with the charset named in the Content-Type value (UTF-8 when
// none is named or the name is unknown), invalid sequences replaced by U+FFFD.
std::string decode_http_body(std::string_view body, std::string_view content_type);

}  // namespace orvel::webrtc_pub
