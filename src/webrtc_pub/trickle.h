// The trickle task: candidates found after the offer went out, sent to the WHIP session resource
// as trickle fragments (PATCH, RFC 8840 / WHIP), so that a full ICE agent learns of them — above
// all the relay candidates, which are the only way out from behind a strict firewall.
//
// The exchange goes beyond one offer and one answer only when it helps: when the endpoint handed
// out ICE servers, or when a relay candidate is among the new ones. It ends when gathering is
// complete and said so, when the endpoint answers 405 or 501 ("[OrvelStream] WHIP endpoint takes
// no trickled candidates; the session goes on with those of the offer", info), at the first
// failed PATCH (warning "[OrvelStream] WHIP PATCH of candidates failed: <error>"), or with the
// stream (the done flag also abandons a PATCH under way). The stream itself never depends on it.
//
// Runs on a thread of its own (run_trickle blocks until it ends).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "webrtc_pub/gathered_candidates.h"
#include "webrtc_pub/media_tasks.h"
#include "webrtc_pub/whip.h"

namespace orvel::webrtc_pub {

struct TrickleInputs {
    DoneFlag done;
    std::shared_ptr<GatheredCandidates> gathered;
    std::string resource_url;
    std::string offer_sdp;        // as posted: its ICE credentials and media sections
    size_t in_offer = 0;          // candidates the posted offer carried
    bool offer_complete = false;  // it also said end-of-candidates
    bool servers_announced = false;
    WhipPatchOptions patch;  // auth and ETag; `cancel` is set from `done`
};

void run_trickle(TrickleInputs in);

}  // namespace orvel::webrtc_pub
