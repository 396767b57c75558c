// The offer as webrtcbin writes it, mended into one every answerer reads.
#include "webrtc_pub/rtc/sdp_offer.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace orvel::rtc {
namespace {

// These equal the numbers in the a=ssrc lines of kWebrtcbinOffer below; change them together, or
// the tracks no longer describe that offer.
constexpr uint32_t kVideoSsrc = 1451876558;
constexpr uint32_t kAudioSsrc = 1484710517;
// Listed in the order of the offer's m= sections. The expected texts name the streams by kind,
// orvel-video and orvel-audio.
const std::vector<OfferTrack> kTracks = {{MediaKind::Video, kVideoSsrc}, {MediaKind::Audio, kAudioSsrc}};

// The last line gets its CR LF too, and an empty string gives a bare CR LF, which is how a case
// below makes an empty line.
std::string crlf(std::initializer_list<std::string> lines) {
    std::string out;
    for (const std::string& l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

// webrtcbin's offer for our two tracks (max-bundle), as create-offer returns it.
const std::string kWebrtcbinOffer = crlf({
    "v=0",
    "o=- 8549665926293635707 0 IN IP4 0.0.0.0",
    "s=-",
    "t=0 0",
    "a=ice-options:trickle",
    "a=group:BUNDLE video0 audio1",
    "m=video 9 UDP/TLS/RTP/SAVPF 125",
    "c=IN IP4 0.0.0.0",
    "a=setup:actpass",
    "a=ice-ufrag:Y4evN/06o8XMGAWV4y+6ui/v1n8hYrwn",
    "a=ice-pwd:SLmA2JquThdfRJzZDXZaeUI18xsijjQO",
    "a=rtcp-mux",
    "a=rtcp-rsize",
    "a=sendonly",
    "a=rtpmap:125 H264/90000",
    "a=rtcp-fb:125 nack",
    "a=rtcp-fb:125 nack pli",
    "a=rtcp-fb:125 ccm fir",
    "a=fmtp:125 packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1",
    "a=ssrc:1451876558 msid:orvel webrtctransceiver0",
    "a=ssrc:1451876558 cname:user3068518645@host-8b4535e",
    "a=mid:video0",
    "a=fingerprint:sha-256 19:F9:75:88:08:6E:21:62:E9:1B:CF:55:DA:66:03:37:84:40:93:AC:1F:15:55:21:C1:0D:16:41",
    "a=rtcp-mux-only",
    "m=audio 0 UDP/TLS/RTP/SAVPF 111",
    "c=IN IP4 0.0.0.0",
    "a=setup:actpass",
    "a=ice-ufrag:Y4evN/06o8XMGAWV4y+6ui/v1n8hYrwn",
    "a=ice-pwd:SLmA2JquThdfRJzZDXZaeUI18xsijjQO",
    "a=bundle-only",
    "a=rtcp-mux",
    "a=rtcp-rsize",
    "a=sendonly",
    "a=rtpmap:111 OPUS/48000/2",
    "a=fmtp:111 minptime=10;useinbandfec=1",
    "a=ssrc:1484710517 msid:orvel webrtctransceiver1",
    "a=ssrc:1484710517 cname:user3068518645@host-8b4535e",
    "a=mid:audio1",
    "a=fingerprint:sha-256 19:F9:75:88:08:6E:21:62:E9:1B:CF:55:DA:66:03:37:84:40:93:AC:1F:15:55:21:C1:0D:16:41",
    "a=rtcp-mux-only",
});

TEST(FinishOffer, MendsWebrtcbinsOfferIntoOneEveryAnswererReads) {
    // Besides the lines marked below, the expected text differs from the input in these ways: the
    // transceiver names in the msid values give way to names by kind, each section gains an a=msid
    // line ahead of its a=ssrc lines, OPUS is in lower case, and the extmap and transport-cc lines
    // follow a=mid. Order counts, because the whole text is compared.
    const std::string want = crlf({
        "v=0",
        "o=- 8549665926293635707 0 IN IP4 0.0.0.0",
        "s=-",
        "t=0 0",
        // no trickle
        "a=group:BUNDLE video0 audio1",
        "m=video 9 UDP/TLS/RTP/SAVPF 125",
        "c=IN IP4 0.0.0.0",
        "a=setup:actpass",
        "a=ice-ufrag:Y4evN/06o8XMGAWV4y+6ui/v1n8hYrwn",
        "a=ice-pwd:SLmA2JquThdfRJzZDXZaeUI18xsijjQO",
        "a=rtcp-mux",
        "a=rtcp-rsize",
        "a=sendonly",
        "a=rtpmap:125 H264/90000",
        "a=rtcp-fb:125 nack",
        "a=rtcp-fb:125 nack pli",
        "a=rtcp-fb:125 ccm fir",
        "a=rtcp-fb:125 goog-remb",  // after the feedback webrtcbin wrote
        "a=fmtp:125 packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1",
        "a=msid:orvel orvel-video",
        "a=ssrc:1451876558 msid:orvel orvel-video",
        "a=ssrc:1451876558 cname:user3068518645@host-8b4535e",
        "a=mid:video0",
        "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
        "a=rtcp-fb:125 transport-cc",
        "a=fingerprint:sha-256 19:F9:75:88:08:6E:21:62:E9:1B:CF:55:DA:66:03:37:84:40:93:AC:1F:15:55:21:C1:0D:16:41",
        "a=rtcp-mux-only",
        "m=audio 9 UDP/TLS/RTP/SAVPF 111",  // was port 0, bundle-only
        "c=IN IP4 0.0.0.0",
        "a=setup:actpass",
        "a=ice-ufrag:Y4evN/06o8XMGAWV4y+6ui/v1n8hYrwn",
        "a=ice-pwd:SLmA2JquThdfRJzZDXZaeUI18xsijjQO",
        "a=rtcp-mux",
        "a=rtcp-rsize",
        "a=sendonly",
        "a=rtpmap:111 opus/48000/2",
        "a=fmtp:111 minptime=10;useinbandfec=1",
        "a=msid:orvel orvel-audio",
        "a=ssrc:1484710517 msid:orvel orvel-audio",
        "a=ssrc:1484710517 cname:user3068518645@host-8b4535e",
        "a=mid:audio1",
        "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
        "a=rtcp-fb:111 transport-cc",
        "a=fingerprint:sha-256 19:F9:75:88:08:6E:21:62:E9:1B:CF:55:DA:66:03:37:84:40:93:AC:1F:15:55:21:C1:0D:16:41",
        "a=rtcp-mux-only",
    });
    EXPECT_EQ(finish_offer(kWebrtcbinOffer, kTracks), want);
    // The input now holds all the added lines already, so each must be recognised and not added
    // twice. The last feedback line in the video section is now transport-cc, below the extmap,
    // and goog-remb must still stay where it is.
    EXPECT_EQ(finish_offer(want, kTracks), want) << "a second pass changes nothing";
}

// None of these inputs has an a=ssrc or a=mid line, and none of the wanted texts gains msid,
// extmap or transport-cc lines although kTracks is passed.
TEST(FinishOffer, LeavesWhatItDoesNotRecogniseAsItWas) {
    struct Case {
        const char* name;
        std::string input;
        std::string want;
    };
    // Port 0 alone means a rejected section; only together with a=bundle-only, as in the test
    // above, does it become port 9. The cases also show that goog-remb needs a feedback line to
    // follow: a video section without one gains nothing.
    const Case cases[] = {
        {"LF line endings become CR LF", "v=0\nm=video 9 RTP/AVP 96\na=sendonly\n",
         crlf({"v=0", "m=video 9 RTP/AVP 96", "a=sendonly"})},
        {"a section on port 0 that is not bundle-only stays rejected", crlf({"v=0", "m=audio 0 RTP/AVP 111"}),
         crlf({"v=0", "m=audio 0 RTP/AVP 111"})},
        {"empty lines go", crlf({"v=0", "", "s=-"}), crlf({"v=0", "s=-"})},
        {"goog-remb also after feedback that ends the text", crlf({"m=video 9 RTP/AVP 96", "a=rtcp-fb:96 nack"}),
         crlf({"m=video 9 RTP/AVP 96", "a=rtcp-fb:96 nack", "a=rtcp-fb:96 goog-remb"})},
        {"no goog-remb on the audio", crlf({"m=video 9 RTP/AVP 96", "m=audio 9 RTP/AVP 111", "a=rtcp-fb:111 nack"}),
         crlf({"m=video 9 RTP/AVP 96", "m=audio 9 RTP/AVP 111", "a=rtcp-fb:111 nack"})},
    };
    for (const auto& c : cases) EXPECT_EQ(finish_offer(c.input, kTracks), c.want) << c.name;
}

TEST(TransportWideCcId, ReadsTheIdAnAnswerGivesTheTransportWideSequenceNumber) {
    // Held as a std::string so that the cases can join it to other text with +.
    const std::string uri(kTransportWideCcUri);
    struct Case {
        const char* name;
        std::string section;
        // Zero stands for no usable id. It cannot be mistaken for a real one, because ids in the
        // one-byte header form run from 1 to 14.
        int want;
    };
    // The id is the number right after "a=extmap:", and it ends at a slash if a direction follows,
    // so "5/sendrecv" gives 5. The URI must match to its end: with "-02" appended it names another
    // extension and gives 0.
    const Case cases[] = {
        {"ours echoed", crlf({"m=video 9 UDP/TLS/RTP/SAVPF 125", "a=extmap:3 " + uri}), 3},
        {"another id, after other extensions",
         crlf({"m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid",
               "a=extmap:7 " + uri}),
         7},
        {"with a direction", crlf({"m=video 9 RTP/AVP 96", "a=extmap:5/sendrecv " + uri}), 5},
        {"none", crlf({"m=video 9 RTP/AVP 96", "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid"}), 0},
        {"only the two-byte form can carry it", crlf({"m=video 9 RTP/AVP 96", "a=extmap:15 " + uri}), 0},
        {"a URI that only begins like it", crlf({"m=video 9 RTP/AVP 96", "a=extmap:4 " + uri + "-02"}), 0},
        {"not a number", crlf({"m=video 9 RTP/AVP 96", "a=extmap:x " + uri}), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(transport_wide_cc_id(c.section), c.want) << c.name;
}

TEST(WithH264Level, NamesTheLevelInEveryProfileLevelIdAndNothingElse) {
    struct Case {
        const char* name;
        std::string input;
        // The level as a decimal number, ten times the level's usual name, so 42 is level 4.2. In
        // the text it becomes the last two of the six hexadecimal digits: 42 is 2a, 52 is 34 and
        // 32 is 20.
        uint8_t level;
        std::string want;
    };
    // The first four digits hold the profile and its constraints and must survive, so 640c1F with
    // level 52 becomes 640c34. Unlike finish_offer, this function leaves LF line ends alone and
    // adds none to a last line that lacks one. A value of five or seven digits is left whole
    // rather than partly rewritten.
    const Case cases[] = {
        {"webrtcbin's offer: only the level digits change", kWebrtcbinOffer, 42,
         [] {
             // The value occurs once in that offer, in the video section's fmtp line, so replacing
             // the first match gives the whole expected change.
             std::string t = kWebrtcbinOffer;
             t.replace(t.find("42e01f"), 6, "42e02a");
             return t;
         }()},
        {"profile and constraints are kept", crlf({"a=fmtp:96 profile-level-id=640c1F;packetization-mode=1"}), 52,
         crlf({"a=fmtp:96 profile-level-id=640c34;packetization-mode=1"})},
        {"every H.264 format, line endings as they were",
         "a=fmtp:96 profile-level-id=42e01f\na=fmtp:97 packetization-mode=0;profile-level-id=42001f", 32,
         "a=fmtp:96 profile-level-id=42e020\na=fmtp:97 packetization-mode=0;profile-level-id=420020"},
        {"not a format line", crlf({"a=x profile-level-id=42e01f"}), 42, crlf({"a=x profile-level-id=42e01f"})},
        {"not six hexadecimal digits",
         crlf({"a=fmtp:96 profile-level-id=42e01;x=1", "a=fmtp:97 profile-level-id=42e01fa"}), 42,
         crlf({"a=fmtp:96 profile-level-id=42e01;x=1", "a=fmtp:97 profile-level-id=42e01fa"})},
        {"only a whole parameter name", crlf({"a=fmtp:96 x-profile-level-id=42e01f"}), 42,
         crlf({"a=fmtp:96 x-profile-level-id=42e01f"})},
        {"nothing to name", "", 42, ""},
    };
    // EXPECT_EQ does not stop the loop, so one run reports every failing case, each by its name.
    for (const auto& c : cases) EXPECT_EQ(with_h264_level(c.input, c.level), c.want) << c.name;
}

}  // namespace
}  // namespace orvel::rtc
