/*
 * Checks that any run of a text matching eight or more bytes of a secret is replaced by one
 * ellipsis, whatever the letter case. The first table covers where runs start, end and join; the
 * second covers runs whose edges fall inside a multi-byte character.
 */
#include "core/secret_pieces.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(SecretPieces, EveryPieceOfEightOrMoreCharactersIsHiddenInAnyCase) {
    const std::vector<std::string> secrets = {"/live/whip/sk_Live_9fT3kQ2m", "Tok3n-Value", "short"};
    // The limit shows in two rows: "sk_Live_" has eight characters and goes, "sk_Live" has seven
    // and stays. Runs that touch share one mark, so "Tok3n-Value" followed at once by "sk_Live_9f"
    // gives a single ellipsis, while runs parted by spaces keep one each.
    const struct {
        const char* what;
        std::string in, out;
    } rows[] = {
        {"nothing of a secret", "stream not found", "stream not found"},
        {"a whole secret", "key sk_Live_9fT3kQ2m refused", "key \u2026 refused"},
        {"its first eight characters", "key sk_Live_ refused", "key \u2026 refused"},
        {"seven characters stay", "key sk_Live refused", "key sk_Live refused"},
        {"another letter case", "KEY SK_LIVE_9FT3KQ2M", "KEY \u2026"},
        {"a piece from the middle", "[ive_9fT3kQ]", "[\u2026]"},
        {"across a segment boundary", "whip/sk_Li", "\u2026"},
        {"twice, and another secret", "sk_Live_9fT3 tok3n-value sk_live_9ft3", "\u2026 \u2026 \u2026"},
        {"a secret shorter than eight is not looked for", "short shortshort", "short shortshort"},
        {"windows of two secrets side by side", "Tok3n-Valuesk_Live_9f", "\u2026"},
        {"characters around a piece stay", "\u00e9Tok3n-Valu\u00e9", "\u00e9\u2026\u00e9"},
        {"empty text", "", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(without_secret_pieces(r.in, secrets), r.out) << r.what;
    // With no secrets the text comes back unchanged.
    EXPECT_EQ(without_secret_pieces("sk_Live_9fT3kQ2m", {}), "sk_Live_9fT3kQ2m");
}

TEST(SecretPieces, HiddenRunsTakeWholeCharacters) {
    // A percent-decoded path segment can hold any character, and pieces are compared byte by byte:
    // a piece may begin or end inside a character of the text, which then goes with it.
    const std::vector<std::string> secrets = {"cl\u00e9-\u00e9t\u00e9-2024", "012024-\u00e9"};
    const struct {
        const char* what;
        std::string in, out;
    } rows[] = {
        {"whole characters", "la cl\u00e9-\u00e9t\u00e9-2024 expire", "la \u2026 expire"},
        {"begins inside \u00a9 (C2 A9; the secret's \u00e9 is C3 A9)", "a\u00a9-\u00e9t\u00e9-2", "a\u2026"},
        {"ends inside \u00e8 (C3 A8; the secret's \u00e9 is C3 A9)", "012024-\u00e8!", "\u2026!"},
        {"seven bytes stay", "\u00e9t\u00e9-2", "\u00e9t\u00e9-2"},
    };
    for (const auto& r : rows) EXPECT_EQ(without_secret_pieces(r.in, secrets), r.out) << r.what;
}

}  // namespace
}  // namespace orvel
