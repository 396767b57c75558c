#include "core/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel {
namespace {

TEST(BoundedJson, NestingIsCountedOutsideStringsOnly) {
    const struct {
        std::string text;
        size_t depth;
    } rows[] = {
        {"1", 0},
        {"[]", 1},
        {R"({"a":[{"b":[]}]})", 4},
        {R"(["[[[[", "{{{"])", 1},
        {R"(["\"[[[", "\\", [2]])", 2},  // an escaped quote does not end the string; "\\" does
        {"[[]][[[]]]", 3},
        {"]]]][", 1},
    };
    for (const auto& r : rows) EXPECT_EQ(json_nesting_depth(r.text, 1000), r.depth) << r.text;
    // Counting stops just past the limit, whatever follows.
    EXPECT_EQ(json_nesting_depth(std::string(100000, '['), 10), 11u);
}

TEST(BoundedJson, LimitsAreCheckedBeforeParsing) {
    const JsonLimits small{64, 3};
    struct Row {
        std::string text;
        std::string error;  // empty: parses
    };
    const Row rows[] = {
        {R"({"a":[[1]]})", ""},
        {R"({"a":[[[1]]]})", "JSON nested too deeply (more than 3 levels)"},
        {std::string(65, ' ') + "1", "JSON text too large (66 bytes, at most 64)"},
        {"{", "not valid JSON at byte 2"},
        {"", "not valid JSON at byte 1"},
        {"[1e999]", "not valid JSON: a number out of range"},
    };
    for (const auto& r : rows) {
        auto parsed = parse_bounded_json(r.text, small);
        if (r.error.empty()) {
            EXPECT_TRUE(parsed.ok()) << r.text;
        } else {
            ASSERT_FALSE(parsed.ok()) << r.text;
            EXPECT_EQ(parsed.error().full_text().rfind(r.error, 0), 0u) << parsed.error().full_text();
        }
    }
    // A text that may hold a secret: the error says where it stops being JSON, never what it read
    // there (the parser's own message quotes it).
    const std::string secret = "Sup3rSecretTurnPw";
    for (const std::string& text :
         {R"([{"urls":"turn:t.example","username":"u","credential":")" + secret + "}]",
          R"({"refresh_token":")" + secret + R"(" trailing)", "[" + secret + "]", R"({"a":1e999)" + secret + "}"}) {
        auto parsed = parse_bounded_json(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error().full_text().find("Sup3r"), std::string::npos) << parsed.error().full_text();
        EXPECT_EQ(parsed.error().full_text().rfind("not valid JSON", 0), 0u) << parsed.error().full_text();
    }
    EXPECT_EQ(parse_bounded_json(R"([{"urls":"turn:t.example","username":"u","credential":")" + secret + "}]")
                  .error()
                  .full_text(),
              "not valid JSON at byte 75");

    // The default limits take a deep but reasonable value and refuse a pathological one.
    EXPECT_TRUE(parse_bounded_json(std::string(64, '[') + std::string(64, ']')).ok());
    EXPECT_FALSE(parse_bounded_json(std::string(200000, '[') + std::string(200000, ']')).ok());
}

}  // namespace
}  // namespace orvel
