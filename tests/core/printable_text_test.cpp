#include "core/printable_text.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(PrintableText, ControlCharactersBecomeSpacesAndLongTextsAreCut) {
    const struct {
        std::string in;
        size_t max;
        std::string out;
    } rows[] = {
        {"plain text", 100, "plain text"},
        {"a\nb\r\nc\td", 100, "a b  c d"},
        {"\x1b[31mred\x1b[0m\x07", 100, " [31mred [0m "},
        {"del\x7f", 100, "del "},
        {"c1\xc2\x9b"
         "2J",
         100, "c1 2J"},                                               // U+009B, a terminal's single-byte CSI
        {"nbsp\xc2\xa0ok", 100, "nbsp\xc2\xa0ok"},                    // U+00A0 is not a control character
        {"0123456789", 10, "0123456789"},                             // fits exactly: no mark
        {"0123456789A", 10, "0123456\u2026"},                         // the mark takes three bytes of the ten
        {"\u00e9\u00e9\u00e9\u00e9\u00e9", 8, "\u00e9\u00e9\u2026"},  // never half a character
        {"abcdef", 2, ""},
    };
    for (const auto& r : rows) EXPECT_EQ(printable_text(r.in, r.max), r.out) << r.in;
}

}  // namespace
}  // namespace orvel
