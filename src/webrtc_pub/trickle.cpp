/*
 * Forwards ICE candidates gathered after the offer, one PATCH per batch, until the end of
 * gathering has been sent, a PATCH fails or is not supported, or the stream is done. Progress is
 * an offset into the gathered list, so that list must keep its order and hold the offer's
 * candidates in front.
 */
#include "webrtc_pub/trickle.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/log.h"

namespace orvel::webrtc_pub {

namespace lt = orvel::log::target;

namespace {

// How often the task looks at the done flag while it waits for candidates.
constexpr auto kPoll = std::chrono::milliseconds(200);

}  // namespace

void run_trickle(TrickleInputs in) {
    // `in` is held by value, so its done flag outlives every PATCH that polls this pointer.
    in.patch.cancel = in.done.get();
    size_t sent = in.in_offer;
    bool end_sent = in.offer_complete;
    while (!in.done->load() && !end_sent) {
        const GatheredCandidates::Snapshot now =
            in.gathered->wait_beyond(sent, end_sent, std::chrono::steady_clock::now() + kPoll);
        if (in.done->load()) break;
        const bool news = now.candidates.size() > sent || now.complete;
        if (!news) continue;
        // Counted from the offer, not from `sent`: once a relay candidate has turned up, later
        // batches without one go out too.
        const auto since_offer = now.candidates.begin() + static_cast<std::ptrdiff_t>(in.in_offer);
        const bool relay = std::any_of(since_offer, now.candidates.end(), [](const rtc::LocalCandidate& c) {
            return rtc::is_relay_candidate(c.candidate);
        });
        if (!in.servers_announced && !relay) {
            if (now.complete) break;  // nothing worth a request came, nor will
            continue;
        }
        // Includes candidates held back earlier: with 2 in the offer and a relay arriving fourth,
        // the third and fourth go together. It is empty when only the end is new.
        const std::vector<rtc::LocalCandidate> pending(now.candidates.begin() + static_cast<std::ptrdiff_t>(sent),
                                                       now.candidates.end());
        auto patched = whip_patch_candidates(in.resource_url,
                                             rtc::trickle_fragment(in.offer_sdp, pending, now.complete), in.patch);
        if (!patched.ok()) {
            // Setting the done flag itself abandons a PATCH, so a failure then deserves no
            // warning.
            if (!in.done->load()) {
                log::warn(lt::webrtc_pub, "[OrvelStream] WHIP PATCH of candidates failed: {}",
                          patched.error().full_text());
            }
            break;
        }
        if (patched.value() == PatchOutcome::NotSupported) {
            log::info(lt::webrtc_pub,
                      "[OrvelStream] WHIP endpoint takes no trickled candidates; the session goes on with those of "
                      "the offer");
            break;
        }
        log::debug(lt::webrtc_pub, "[OrvelStream] WHIP PATCH sent {} candidate(s){}", pending.size(),
                   now.complete ? " and their end" : "");
        // Moves to the snapshot's size, so candidates found during the PATCH are left for the next
        // round.
        sent = now.candidates.size();
        end_sent = now.complete;
    }
}

}  // namespace orvel::webrtc_pub
