// The WHIP exchange against a real ingest of another stack: the werift receiver fixture (Node.js).
// It answers offers as an endpoint would, and reports what it received.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "webrtc_pub/rtc/sdp_offer.h"
#include "webrtc_pub/rtc/whip_receiver_fixture.h"
#include "webrtc_pub/whip.h"

namespace {

using namespace orvel::webrtc_pub;
using orvel::rtc::munge_opus_fmtp;
using orvel::testing::WhipReceiver;
namespace log = orvel::log;
using orvel::Status;

// A send-only H.264 + Opus offer of the shape the publisher's WebRTC layer makes: video first,
// audio second, one BUNDLE group, the Opus format line as the stack writes it.
const char* const kOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video0 audio1\r\n"
    "a=ice-options:trickle\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\n"
    "a=ice-ufrag:UUsRgcW1cV6w6jSgBlJ8Zi7Aa2HzKnfm\r\n"
    "a=ice-pwd:eWZl5WzPcQr9U6xqz0tbZf1mUXQ6Ov3G\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtcp-fb:96 ccm fir\r\n"
    "a=rtcp-fb:96 goog-remb\r\n"
    "a=rtcp-fb:96 transport-cc\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1\r\n"
    "a=ssrc:1873294001 msid:orvel orvel-video\r\n"
    "a=ssrc:1873294001 cname:orvel\r\n"
    "a=mid:video0\r\n"
    "a=fingerprint:sha-256 "
    "6B:8B:5D:EA:59:04:20:23:29:C8:87:1C:CC:87:32:BE:DD:8C:66:A5:8E:50:55:EA:8C:D3:B6:5C:09:5E:D6:BC\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\n"
    "a=ice-ufrag:UUsRgcW1cV6w6jSgBlJ8Zi7Aa2HzKnfm\r\n"
    "a=ice-pwd:eWZl5WzPcQr9U6xqz0tbZf1mUXQ6Ov3G\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:111 OPUS/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=ssrc:3510012344 msid:orvel orvel-audio\r\n"
    "a=ssrc:3510012344 cname:orvel\r\n"
    "a=mid:audio1\r\n"
    "a=fingerprint:sha-256 "
    "6B:8B:5D:EA:59:04:20:23:29:C8:87:1C:CC:87:32:BE:DD:8C:66:A5:8E:50:55:EA:8C:D3:B6:5C:09:5E:D6:BC\r\n";

// A failed start is recorded here with its reason and handed back as null, because gtest's fatal
// ASSERT macros work only in functions that return void. Each caller must therefore check the
// pointer with ASSERT_TRUE before using it.
std::unique_ptr<WhipReceiver> start_receiver(std::vector<std::string> args = {}) {
    auto rx = WhipReceiver::start(std::move(args));
    if (!rx.ok()) {
        ADD_FAILURE() << "receiver did not start: " << rx.error().full_text();
        return nullptr;
    }
    return std::move(rx).value();
}

// Runs the whole exchange twice, once with a relative and once with an absolute Location. Both
// must give the same absolute resource URL, which the DELETE at the end then uses as it stands.
TEST(WhipAgainstReceiver, OfferAnsweredThenResourceDeleted) {
    for (const char* style : {"relative", "absolute"}) {
        auto rx = start_receiver({"--location-style", style});
        ASSERT_TRUE(rx);
        // Kept in a variable because the same bytes are compared further down with what the
        // receiver says it got.
        const std::string offer = munge_opus_fmtp(kOffer);
        auto answer = whip_post_offer(rx->whip_url(), offer);
        ASSERT_TRUE(answer.ok()) << answer.error().full_text();

        // Only the part up to the resource id is compared, since the receiver picks the id. A URL
        // shorter than the prefix simply compares unequal, as substr from position 0 cannot throw.
        const std::string prefix = "http://127.0.0.1:" + std::to_string(rx->port()) + "/whip/resource/";
        EXPECT_EQ(answer->resource_url.substr(0, prefix.size()), prefix) << style;
        EXPECT_NE(answer->answer_sdp.find("m=video"), std::string::npos);
        EXPECT_NE(answer->answer_sdp.find("m=audio"), std::string::npos);

        // The endpoint saw the edited offer byte for byte, as application/sdp.
        auto sdp = rx->sdp();
        ASSERT_TRUE(sdp.ok()) << sdp.error().full_text();
        EXPECT_EQ((*sdp)["offer"].get<std::string>(), offer);
        // The two parameters of the original Opus line stay in front and six more follow them. The
        // closing line break in the searched text proves that nothing comes after cbr=1.
        EXPECT_NE(offer.find("a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;"
                             "maxaveragebitrate=256000;maxplaybackrate=48000;usedtx=0;cbr=1\r\n"),
                  std::string::npos);

        {
            // The block ends this capture before the one around the DELETE is opened, so the two
            // sets of records stay apart.
            log::Capture capture;
            log_whip_answer(answer->resource_url, answer->answer_sdp);
            // The logged URL stops after host and port, with an ellipsis for the path, so the
            // resource id stays out of the log.
            EXPECT_EQ(capture.count("[OrvelStream] WHIP resource URL: http://127.0.0.1:" + std::to_string(rx->port()) +
                                    "/\u2026"),
                      1u);
            EXPECT_TRUE(capture.contains("[OrvelStream] WHEP answer rtpmap: a=rtpmap:96 H264/90000"));
            // The searched text ends after the payload type, which leaves the format parameters to
            // the receiver.
            EXPECT_TRUE(capture.contains("[OrvelStream] WHEP answer fmtp: a=fmtp:96 "));
        }

        log::Capture capture;
        Status deleted = whip_delete(answer->resource_url);
        EXPECT_TRUE(deleted.ok()) << deleted.error().full_text();
        // A DELETE that succeeds is silent; only a non-success status leaves a line in the log.
        EXPECT_EQ(capture.records().size(), 0u);
        auto summary = rx->summary();
        ASSERT_TRUE(summary.ok()) << summary.error().full_text();
        // The receiver's own record is the real proof here: whip_delete also returns ok for a 404,
        // so its status alone would not show that a known resource was deleted.
        ASSERT_EQ((*summary)["deletes"].size(), 1u);
        EXPECT_TRUE((*summary)["deletes"][0]["known"].get<bool>());
    }
}

TEST(WhipAgainstReceiver, RefusedOffersAndResources) {
    struct Case {
        // Passed to the receiver as --post-mode.
        const char* mode;
        const char* error;
    };
    // For the HTTP failures the text after the status is the reason the endpoint gave. The last
    // row fails for another cause: without a Location there is no resource URL to return.
    const Case cases[] = {
        {"401", "WHIP POST offer status 401 Unauthorized: invalid token"},
        {"500", "WHIP POST offer status 500 Internal Server Error: ingest exploded"},
        {"no-location", "WHIP POST missing Location header"},
    };
    for (const auto& c : cases) {
        auto rx = start_receiver({"--post-mode", c.mode});
        ASSERT_TRUE(rx);
        auto answer = whip_post_offer(rx->whip_url(), munge_opus_fmtp(kOffer));
        ASSERT_FALSE(answer.ok()) << c.mode;
        EXPECT_EQ(answer.error().full_text(), c.error);
    }

    // A resource the endpoint no longer knows: 404, a warning, and the stop goes on.
    auto rx = start_receiver();
    // Asserted before the capture starts, and needed because the next lines dereference the
    // pointer.
    ASSERT_TRUE(rx);
    log::Capture capture;
    // This receiver is fresh and has been sent no offer, so no resource id can be known to it.
    Status deleted = whip_delete(rx->resolve("/whip/resource/0000000000000000"));
    EXPECT_TRUE(deleted.ok());
    EXPECT_EQ(capture.count("WHIP DELETE non-success status 404 Not Found"), 1u);
}

// The limit is cut to 500 ms so that the test ends quickly against a receiver that holds the
// request open. The error has two layers: a general message outside, and the transport's reason as
// its cause.
TEST(WhipAgainstReceiver, EndpointThatNeverAnswersHitsTheTimeLimit) {
    auto rx = start_receiver({"--post-mode", "hang"});
    ASSERT_TRUE(rx);
    auto answer =
        whip_post_offer(rx->whip_url(), munge_opus_fmtp(kOffer), WhipPostOptions{std::chrono::milliseconds(500)});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(), "WHIP POST offer failed");
    // Must be fatal, since the next line dereferences the cause.
    ASSERT_NE(answer.error().cause(), nullptr);
    EXPECT_NE(answer.error().cause()->message().find("timed out"), std::string::npos) << answer.error().full_text();
}

}  // namespace
