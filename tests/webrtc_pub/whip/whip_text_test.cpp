/*
 * Checks two pure text helpers of the WHIP client against tables of input and expected output,
 * with no server involved: one words a status code for messages, the other turns a response body
 * into valid UTF-8.
 */
#include <gtest/gtest.h>

#include "webrtc_pub/whip.h"

namespace {

using namespace orvel::webrtc_pub;

// A code without a standard phrase gives the bare number, with no space after it.
TEST(HttpStatusText, NumberAndStandardPhrase) {
    const std::pair<long, const char*> cases[] = {
        {200, "200 OK"},
        {201, "201 Created"},
        {307, "307 Temporary Redirect"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {299, "299"},
        {799, "799"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(http_status_text(code), text);
}

TEST(DecodeHttpBody, CharsetAndInvalidSequences) {
    struct Case {
        std::string body;
        const char* content_type;
        std::string text;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // Undecodable bytes become U+FFFD: a cut-off sequence gives one (E2 82 before z), while the
    // surrogate's three bytes give three. An unknown charset is read as UTF-8, a leading byte
    // order mark is dropped, and the explicit length 3 keeps the embedded NUL.
    const Case cases[] = {
        {"v=0\r\n", "application/sdp", "v=0\r\n"},
        {"caf\xC3\xA9", "", "caf\xC3\xA9"},
        {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
        {"caf\xE9", "text/plain;charset=\"latin1\"", "caf\xC3\xA9"},
        {"caf\xE9", "text/plain; charset=utf-8", "caf" + fffd},
        {"caf\xE9", "text/plain; charset=no-such-charset", "caf" + fffd},
        {"a\xC3", "application/sdp", "a" + fffd},
        {"a\xE2\x82z", "", "a" + fffd + "z"},
        {"\xF0\x9F\x98\x80!", "", "\xF0\x9F\x98\x80!"},
        {"\xED\xA0\x80", "", fffd + fffd + fffd},  // a UTF-16 surrogate is not UTF-8
        {"\xC0\xAF", "", fffd + fffd},
        {"\xEF\xBB\xBFv=0", "application/sdp", "v=0"},
        {std::string("a\0b", 3), "", std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_http_body(c.body, c.content_type), c.text) << c.content_type << " / " << c.body;
    }
}

}  // namespace
