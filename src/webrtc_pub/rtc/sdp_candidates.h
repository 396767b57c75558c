// Our ICE candidates in SDP text: in the offer that is posted, and in the trickle fragments
// (RFC 8840 "application/trickle-ice-sdpfrag") that carry the ones gathered after it.
//
//   std::vector<LocalCandidate> found = ...;                  // from PeerConnection::on_local_candidate
//   std::string posted = offer_with_candidates(offer, found, complete);
//   std::string patch = trickle_fragment(offer, later_ones, complete);
//
// Pure functions; any thread. Texts come out with CR LF line ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::rtc {

// One of our ICE candidates, as webrtcbin gathered it: the media section it belongs to and the
// attribute's value ("candidate:1 1 UDP 2015363327 192.0.2.2 51809 typ host"). The last report of a
// gathering run has `end_of_candidates` set and no candidate.
struct LocalCandidate {
    unsigned mline = 0;
    std::string candidate;
    bool end_of_candidates = false;
};

// Whether the candidate is a relay (TURN) one ("typ relay").
bool is_relay_candidate(std::string_view candidate);

// `offer` with an "a=candidate:" line for each candidate at the end of its media section (index
// `mline`; candidates of sections the offer lacks are left out), and "a=end-of-candidates" after
// them when `complete`. Nothing else changes.
std::string offer_with_candidates(std::string_view offer, const std::vector<LocalCandidate>& candidates, bool complete);

// A trickle fragment for `candidates`: the offer's BUNDLE group line and ICE credentials
// ("a=ice-ufrag:", "a=ice-pwd:", the first of each), then for each media section that has
// candidates (or, when `complete`, for the first section) its "m=" line and "a=mid:" line, the
// candidates and, when `complete`, "a=end-of-candidates".
std::string trickle_fragment(std::string_view offer, const std::vector<LocalCandidate>& candidates, bool complete);

}  // namespace orvel::rtc
