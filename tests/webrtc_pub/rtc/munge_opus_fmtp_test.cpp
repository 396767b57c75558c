// The Opus format-line edit of the offer that is posted, as a table of SDP texts.
#include <gtest/gtest.h>

#include <string>

#include "webrtc_pub/rtc/sdp_offer.h"

namespace {

using orvel::rtc::munge_opus_fmtp;

// Joins lines with LF, the way test inputs are written; expectations use CRLF.
std::string lf(std::initializer_list<const char*> lines) {
    // Every line gets its break, the last one included, so lf({"a", "b"}) is "a\nb\n" and an empty
    // list gives an empty text. Rows that need another kind of break, or no final one, write the
    // input as a plain literal instead.
    std::string out;
    for (const char* l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}
// Builds the expected side from the same kind of list, so a row whose lines are equal in lf() and
// crlf() states that only the line endings may change.
std::string crlf(std::initializer_list<const char*> lines) {
    std::string out;
    for (const char* l : lines) {
        // The characters are copied here, before the call returns. That is why a row may pass the
        // c_str() of a temporary std::string, which lives until the end of the full expression.
        out += l;
        out += "\r\n";
    }
    return out;
}

// Starts with ';' so that it can be joined straight onto an existing parameter list. The order
// matters, since results are compared as whole texts. useinbandfec is left out because the line
// this is joined to already has it; rows whose input lacks that key spell the list out, with
// useinbandfec=1 between maxplaybackrate and usedtx.
constexpr const char* kAllSix =
    ";stereo=1;sprop-stereo=1;maxaveragebitrate=256000;maxplaybackrate=48000;usedtx=0;cbr=1";

struct MungeCase {
    // Shown only when a check fails. Both tests run over the same rows, so it is what tells which
    // row broke.
    const char* name;
    std::string input;
    // Compared byte for byte, and also fed back as input by the second test. A new row therefore
    // needs an expected text that the edit leaves as it is: CR LF breaks throughout and, where a
    // format line is edited, all seven keys present.
    std::string expected;
};

std::vector<MungeCase> munge_cases() {
    // The result for the common input line: two parameters already there, then the six missing
    // keys. It must outlive the list below, whose rows read it through c_str().
    const std::string full_line = std::string("a=fmtp:111 minptime=10;useinbandfec=1") + kAllSix;
    // The edit adds missing keys and leaves present ones with their values. From "stereo=0" the
    // key stereo is found, so six others follow and stereo=1 does not. In the row with two
    // payloads, 109 replaces 111 as the Opus payload, so "a=fmtp:111 minptime=10" stays and
    // "a=fmtp:109 cbr=0" gains six keys, cbr not among them. A format line counts only with the
    // exact number and a space after it: neither "a=fmtp:1110 ..." nor a bare "a=fmtp:111" matches
    // 111.
    return {
        {"typical offer, video first then audio",
         lf({"v=0", "m=video 9 UDP/TLS/RTP/SAVPF 102", "a=rtpmap:102 H264/90000",
             "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
             "m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1",
             "a=sendonly"}),
         crlf({"v=0", "m=video 9 UDP/TLS/RTP/SAVPF 102", "a=rtpmap:102 H264/90000",
               "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
               "m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=rtpmap:111 opus/48000/2", full_line.c_str(), "a=sendonly"})},
        {"opus rtpmap without a format line: only line endings change",
         lf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", "a=fmtp:1110 minptime=10", "a=fmtp:111"}),
         crlf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", "a=fmtp:1110 minptime=10", "a=fmtp:111"})},
        {"existing stereo=0 is kept, the six others appended",
         lf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 stereo=0"}),
         crlf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2",
               "a=fmtp:111 stereo=0;sprop-stereo=1;maxaveragebitrate=256000;maxplaybackrate=48000;"
               "useinbandfec=1;usedtx=0;cbr=1"})},
        {"a key after '; ' carries the space and so is a different key",
         lf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10; useinbandfec=1"}),
         crlf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2",
               "a=fmtp:111 minptime=10; useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=256000;"
               "maxplaybackrate=48000;useinbandfec=1;usedtx=0;cbr=1"})},
        {"codec name in capitals is recognised",
         lf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 OPUS/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1"}),
         crlf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 OPUS/48000/2", full_line.c_str()})},
        {"attribute prefix in capitals is not",
         lf({"m=audio 9 RTP/AVP 111", "A=RTPMAP:111 opus/48000/2", "a=fmtp:111 minptime=10"}),
         crlf({"m=audio 9 RTP/AVP 111", "A=RTPMAP:111 opus/48000/2", "a=fmtp:111 minptime=10"})},
        {"payload 111 inside the video section is never rewritten",
         lf({"m=video 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10", "m=audio 9 RTP/AVP 0",
             "a=rtpmap:0 PCMU/8000", "a=fmtp:111 minptime=10"}),
         crlf({"m=video 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10", "m=audio 9 RTP/AVP 0",
               "a=rtpmap:0 PCMU/8000", "a=fmtp:111 minptime=10"})},
        {"lone CR line breaks become CR LF",
         "v=0\rm=audio 9 RTP/AVP 111\ra=rtpmap:111 opus/48000/2\ra=fmtp:111 minptime=10;useinbandfec=1\r",
         crlf({"v=0", "m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", full_line.c_str()})},
        {"mixed breaks, no final break",
         "v=0\r\nm=audio 9 RTP/AVP 111\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1",
         "v=0\r\nm=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n" + full_line},
        {"a blank line between CR LF pairs survives", "v=0\r\n\r\ns=-\r\n", "v=0\r\n\r\ns=-\r\n"},
        {"the last matching format line wins",
         lf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10",
             "a=fmtp:111 useinbandfec=1"}),
         crlf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10",
               (std::string("a=fmtp:111 useinbandfec=1") +
                ";stereo=1;sprop-stereo=1;maxaveragebitrate=256000;maxplaybackrate=48000;usedtx=0;cbr=1")
                   .c_str()})},
        {"a later opus rtpmap replaces the payload",
         lf({"m=audio 9 RTP/AVP 111 109", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10",
             "a=rtpmap:109 opus/48000/2", "a=fmtp:109 cbr=0"}),
         crlf({"m=audio 9 RTP/AVP 111 109", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10",
               "a=rtpmap:109 opus/48000/2",
               "a=fmtp:109 cbr=0;stereo=1;sprop-stereo=1;maxaveragebitrate=256000;maxplaybackrate=48000;"
               "useinbandfec=1;usedtx=0"})},
        {"an opus rtpmap without a payload number keeps the earlier payload",
         lf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", "a=rtpmap: opus/48000/2",
             "a=fmtp:111 minptime=10;useinbandfec=1"}),
         crlf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", "a=rtpmap: opus/48000/2", full_line.c_str()})},
        {"opus at another clock rate is not the payload",
         lf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/44100/2", "a=fmtp:111 minptime=10"}),
         crlf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/44100/2", "a=fmtp:111 minptime=10"})},
        {"audio section before the video section is still edited",
         lf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1",
             "m=video 9 RTP/AVP 102", "a=rtpmap:102 H264/90000"}),
         crlf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", full_line.c_str(), "m=video 9 RTP/AVP 102",
               "a=rtpmap:102 H264/90000"})},
        {"all seven keys present: nothing appended",
         lf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2",
             "a=fmtp:111 cbr=0;usedtx=1;useinbandfec=0;maxplaybackrate=8000;maxaveragebitrate=1;"
             "sprop-stereo=0;stereo=0"}),
         crlf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2",
               "a=fmtp:111 cbr=0;usedtx=1;useinbandfec=0;maxplaybackrate=8000;maxaveragebitrate=1;"
               "sprop-stereo=0;stereo=0"})},
        {"keys compare exactly, and a piece without '=' is a key",
         lf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 Stereo=1;cbr;usedtx"}),
         crlf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2",
               "a=fmtp:111 Stereo=1;cbr;usedtx;stereo=1;sprop-stereo=1;maxaveragebitrate=256000;"
               "maxplaybackrate=48000;useinbandfec=1"})},
        {"format line with nothing after the space",
         lf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 "}),
         crlf({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2",
               "a=fmtp:111 ;stereo=1;sprop-stereo=1;maxaveragebitrate=256000;maxplaybackrate=48000;"
               "useinbandfec=1;usedtx=0;cbr=1"})},
        {"no audio section", lf({"v=0", "m=video 9 RTP/AVP 96", "a=fmtp:111 minptime=10"}),
         crlf({"v=0", "m=video 9 RTP/AVP 96", "a=fmtp:111 minptime=10"})},
        {"empty text", "", ""},
    };
}

TEST(MungeOpusFmtp, TableOfCases) {
    for (const auto& c : munge_cases()) {
        // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
        EXPECT_EQ(munge_opus_fmtp(c.input), c.expected) << c.name;
    }
}

// Guards against an edit that piles up when repeated: keys appended once must be found as present
// the next time, and an existing CR LF must count as one break, or "\r\n" would grow into two.
TEST(MungeOpusFmtp, SecondPassChangesNothing) {
    for (const auto& c : munge_cases()) {
        // Starts from the expected text, not from the output of a first call, so a wrong first
        // pass is reported by the table test alone. When that test passes, the two texts are equal
        // and this is a true second pass.
        EXPECT_EQ(munge_opus_fmtp(c.expected), c.expected) << c.name;
    }
}

}  // namespace
