/*
 * Runs the publish command's argument parser over a table of command lines and compares either the
 * full error text or the three parsed values.
 */
#include "cli/publish_command.h"

#include <gtest/gtest.h>

#include <vector>

using orvel::cli::parse_publish_args;

TEST(PublishArgs, ParsesTheCommandLine) {
    struct Case {
        // Views of string literals, which live as long as the program, so the table may hold them
        // without copies.
        std::vector<std::string_view> words;
        std::string error;  // empty: success
        std::string url, quality;
        std::optional<double> duration;
    };
    // Covers both spellings, `--name value` and `--name=value`, with the options in either order.
    // Rows without --quality expect p1080, and rows without --duration expect no value rather than
    // 0.
    const Case cases[] = {
        {{"--whip-url", "http://h/whip"}, "", "http://h/whip", "p1080", std::nullopt},
        {{"--whip-url=http://h/w", "--quality", "p540", "--duration", "2.5"}, "", "http://h/w", "p540", 2.5},
        {{"--quality=p2160", "--whip-url", "https://x/y?k=v"}, "", "https://x/y?k=v", "p2160", std::nullopt},
        {{"--quality", "p720", "--whip-url", "u"}, "", "u", "p720", std::nullopt},  // decoded by the command
        {{}, "--whip-url is required", "", "", std::nullopt},
        {{"--whip-url"}, "--whip-url needs a value", "", "", std::nullopt},
        {{"--whip-url", "u", "--duration", "0"}, "--duration takes a positive number of seconds, not '0'", "", "", std::nullopt},
        {{"--whip-url", "u", "--duration", "ten"}, "--duration takes a positive number of seconds, not 'ten'", "", "", std::nullopt},
        {{"--whip-url", "u", "--duration", "-3"}, "--duration takes a positive number of seconds, not '-3'", "", "", std::nullopt},
        {{"--whip-url", "u", "--loud"}, "unknown option '--loud'", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_publish_args(c.words);
        // Rows that expect an error end with the continue, since a failed result has no value to
        // compare.
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().full_text(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().full_text();
        EXPECT_EQ(r.value().whip_url, c.url);
        EXPECT_EQ(r.value().quality, c.quality);
        EXPECT_EQ(r.value().duration_s, c.duration);
    }
}
