// The candidates a session's connection has gathered so far, shared between the connection's
// event thread (which adds them) and the start and the trickle task (which wait for them).
//
//   auto gathered = std::make_shared<GatheredCandidates>();
//   pc->on_local_candidate([gathered](const rtc::LocalCandidate& c) { gathered->add(c); });
//   pc->set_local_description(offer);
//   gathered->wait_for_offer(kFirstCandidateLimit, kReflexiveWait);
//   auto now = gathered->snapshot();            // what the posted offer carries
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "webrtc_pub/rtc/sdp_candidates.h"

namespace orvel::webrtc_pub {

class GatheredCandidates {
public:
    struct Snapshot {
        std::vector<rtc::LocalCandidate> candidates;  // in the order found, no end marker
        bool complete = false;                        // gathering has ended
    };

    void add(const rtc::LocalCandidate& candidate);

    // Returns once gathering is complete, or `reflexive_wait` after the first candidate came (host
    // candidates come together, server-reflexive ones after a round trip to the STUN server), or
    // after `first_limit` without any candidate at all.
    void wait_for_offer(std::chrono::milliseconds first_limit, std::chrono::milliseconds reflexive_wait) const;

    Snapshot snapshot() const;

    // Returns once more than `seen` candidates are known or gathering completed (when
    // `complete_seen` is false), or at `until`, with what is known then.
    Snapshot wait_beyond(size_t seen, bool complete_seen, std::chrono::steady_clock::time_point until) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<rtc::LocalCandidate> candidates_;
    bool complete_ = false;
    std::chrono::steady_clock::time_point first_at_{};
};

}  // namespace orvel::webrtc_pub
