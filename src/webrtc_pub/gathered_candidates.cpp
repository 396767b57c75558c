/*
 * Collects candidates under one mutex and wakes the waiters whenever one is added or gathering
 * ends. Each wait tests the stored state before sleeping, so a candidate added before the wait
 * began still counts.
 */
#include "webrtc_pub/gathered_candidates.h"

namespace orvel::webrtc_pub {

void GatheredCandidates::add(const rtc::LocalCandidate& candidate) {
    {
        std::lock_guard lock(mutex_);
        if (candidate.end_of_candidates) {
            complete_ = true;
        } else {
            if (candidates_.empty()) first_at_ = std::chrono::steady_clock::now();
            candidates_.push_back(candidate);
        }
    }
    changed_.notify_all();
}

void GatheredCandidates::wait_for_offer(std::chrono::milliseconds first_limit,
                                        std::chrono::milliseconds reflexive_wait) const {
    std::unique_lock lock(mutex_);
    const auto first_deadline = std::chrono::steady_clock::now() + first_limit;
    if (!changed_.wait_until(lock, first_deadline, [&] { return complete_ || !candidates_.empty(); })) return;
    if (complete_) return;
    // The limit runs from the first candidate, not from this call: if that came 40 ms in and
    // reflexive_wait is 200 ms, the wait ends by 240 ms. Further candidates do not end it early.
    changed_.wait_until(lock, first_at_ + reflexive_wait, [&] { return complete_; });
}

GatheredCandidates::Snapshot GatheredCandidates::snapshot() const {
    std::lock_guard lock(mutex_);
    return {candidates_, complete_};
}

GatheredCandidates::Snapshot GatheredCandidates::wait_beyond(size_t seen, bool complete_seen,
                                                             std::chrono::steady_clock::time_point until) const {
    std::unique_lock lock(mutex_);
    // The list only grows, so a count is enough to tell what is new. complete_seen stops a caller
    // that already knows of the end from returning at once.
    changed_.wait_until(lock, until, [&] { return candidates_.size() > seen || (complete_ && !complete_seen); });
    return {candidates_, complete_};
}

}  // namespace orvel::webrtc_pub
