/*
 * Checks how gathered ICE candidates are put into SDP text, either inside a whole offer or as a
 * small fragment sent on its own. Both functions take the offer, a list of candidates and a flag
 * saying that gathering is complete. A candidate finds its media section by index, and the flag
 * adds the end-of-candidates line.
 */
#include "webrtc_pub/rtc/sdp_candidates.h"

#include <gtest/gtest.h>

namespace {

using namespace orvel::rtc;

// Both sections carry the same credentials, as they are bundled, so a fragment can state them once
// ahead of its m= line.
constexpr const char* kOffer =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video0 audio1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=ice-ufrag:Uf1\r\n"
    "a=ice-pwd:Pw1\r\n"
    "a=mid:video0\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "a=ice-ufrag:Uf1\r\n"
    "a=ice-pwd:Pw1\r\n"
    "a=mid:audio1\r\n"
    "a=rtpmap:111 opus/48000/2\r\n";

// The leading 0 is the index of the video section. The text has neither "a=" nor a line end, since
// the functions under test add both.
const LocalCandidate kHost{0, "candidate:1 1 UDP 2015363327 192.0.2.2 51809 typ host", false};
const LocalCandidate kSrflx{0, "candidate:2 1 UDP 1677729535 203.0.113.9 51809 typ srflx raddr 192.0.2.2 rport 51809",
                            false};
const LocalCandidate kRelay{0, "candidate:3 1 UDP 33562623 198.51.100.4 61000 typ relay raddr 0.0.0.0 rport 0", false};

TEST(OfferWithCandidates, LinesGoToTheEndOfTheirSection) {
    EXPECT_EQ(offer_with_candidates(kOffer, {}, false), kOffer);
    const std::string with = offer_with_candidates(kOffer, {kHost, kSrflx}, false);
    // The searched run reaches from the video section's last attribute to the next m= line, which
    // proves both the order of the candidates and that nothing stands between them.
    EXPECT_NE(with.find("a=rtpmap:96 H264/90000\r\na=" + kHost.candidate + "\r\na=" + kSrflx.candidate + "\r\nm=audio"),
              std::string::npos)
        << with;
    EXPECT_EQ(with.find("end-of-candidates"), std::string::npos);
    // Complete: the bundled section says so even when it found nothing; a section index the offer
    // lacks is left out; line ends come out as CR LF.
    std::string lf_offer = kOffer;
    // Only the CR is erased, so `at` then points to the LF and the next search moves on to a later
    // line.
    for (size_t at = lf_offer.find("\r\n"); at != std::string::npos; at = lf_offer.find("\r\n", at)) {
        lf_offer.erase(at, 1);
    }
    // Index 7 matches neither of the two sections. Replacing zero characters at "m=audio" is a
    // plain insertion, so the marker is expected in the video section only.
    EXPECT_EQ(offer_with_candidates(lf_offer, {{7, "candidate:9 1 UDP 1 192.0.2.9 9 typ host", false}}, true),
              std::string(kOffer).replace(std::string(kOffer).find("m=audio"), 0, "a=end-of-candidates\r\n"));
}

TEST(TrickleFragment, CarriesCredentialsSectionAndCandidates) {
    // The codec line a=rtpmap is not carried over, and the audio section has no part in the
    // fragment.
    EXPECT_EQ(trickle_fragment(kOffer, {kRelay}, false),
              "a=group:BUNDLE video0 audio1\r\n"
              "a=ice-ufrag:Uf1\r\n"
              "a=ice-pwd:Pw1\r\n"
              "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
              "a=mid:video0\r\n"
              "a=" +
                  kRelay.candidate + "\r\n");
    EXPECT_EQ(trickle_fragment(kOffer, {}, true),
              "a=group:BUNDLE video0 audio1\r\n"
              "a=ice-ufrag:Uf1\r\n"
              "a=ice-pwd:Pw1\r\n"
              "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
              "a=mid:video0\r\n"
              "a=end-of-candidates\r\n");
}

TEST(RelayCandidate, JudgedByItsType) {
    EXPECT_TRUE(is_relay_candidate(kRelay.candidate));
    EXPECT_FALSE(is_relay_candidate(kHost.candidate));
    // This one also has raddr and rport, so those words alone must not make a candidate a relay.
    EXPECT_FALSE(is_relay_candidate(kSrflx.candidate));
}

}  // namespace
