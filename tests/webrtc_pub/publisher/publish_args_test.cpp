/*
 * Checks how `orvelstream publish` reads its command line and how it locates the program that does
 * the streaming. Two table-driven tests pass argument words and environment values to
 * parse_publish_args and compare either the exact error text or the parsed fields; the environment
 * values go in as parameters, so the process's own environment is not changed. The last test
 * builds folder trees under the test's temporary folder and asks find_publish_executable what it
 * picks for a program path in each. Part of that test runs only as root, because it gives files to
 * another user.
 */
#include "cli/publish_command.h"
#include "cli/publish_handover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using orvel::cli::parse_publish_args;

TEST(PublishArgs, ParsesTheCommandLine) {
    // The tables below hold string_views into these named strings, so the strings have to outlive
    // the loop that parses them.
    const std::string file = ::testing::TempDir() + "/whip-url.txt";
    {
        // The inner block closes the stream, so the text is on disk before the parser opens the
        // file.
        std::ofstream out(file);
        // Leading blanks and trailing line breaks are there to be stripped: the matching case
        // expects the bare address.
        out << "  https://ingest.example/whip/secret?k=v\n\n";
    }
    const std::string empty_file = ::testing::TempDir() + "/whip-url-empty.txt";
    // The temporary stream closes at the end of this statement. A lone line break must count as an
    // empty file, not as an address.
    std::ofstream(empty_file) << "\n";
    // One second over the limit: 365 * 86400 = 31536000 is still accepted in the table, 31536001
    // is not.
    const std::string year_and_a_bit = "31536001";
    struct Case {
        std::vector<std::string_view> words;
        // The environment's address. Unset (nullopt) and set but empty must give the same
        // "required" error when no option supplies one.
        std::optional<std::string> env;
        std::string error;  // empty: success
        // Failing cases leave these out; they stay empty and are not compared.
        std::string url, quality;
        std::optional<double> duration;
    };
    const Case cases[] = {
        {{"--whip-url", "http://h/whip"}, {}, "", "http://h/whip", "p1080", std::nullopt},
        {{"--whip-url=http://h/w", "--quality", "p540", "--duration", "2.5"}, {}, "", "http://h/w", "p540", 2.5},
        {{"--quality=p2160", "--whip-url", "https://x/y?k=v"}, {}, "", "https://x/y?k=v", "p2160", std::nullopt},
        {{"--whip-url-file", file}, {}, "", "https://ingest.example/whip/secret?k=v", "p1080", std::nullopt},
        {{}, "http://from-env/whip", "", "http://from-env/whip", "p1080", std::nullopt},
        {{"--whip-url", "http://args/whip"}, "http://from-env/whip", "", "http://args/whip", "p1080", std::nullopt},
        {{"--duration", "31536000"}, "u", "", "u", "p1080", 31536000.0},
        {{"--quality", "p720", "--whip-url", "u"}, {}, "--quality takes p540, p1080, p1296 or p2160, not 'p720'"},
        {{}, {}, "the WHIP address is required: --whip-url-file PATH, ORVELSTREAM_WHIP_URL or --whip-url"},
        {{}, "", "the WHIP address is required: --whip-url-file PATH, ORVELSTREAM_WHIP_URL or --whip-url"},
        {{"--whip-url"}, {}, "--whip-url needs a value"},
        {{"--whip-url", "u", "--whip-url-file", file}, {}, "give the WHIP address once: --whip-url or --whip-url-file"},
        {{"--whip-url-file", "/nonexistent/whip"},
         {},
         "--whip-url-file: cannot read /nonexistent/whip: No such file or directory (os error 2)"},
        {{"--whip-url-file", empty_file}, {}, "--whip-url-file: " + empty_file + " is empty"},
        {{"--whip-url", "u", "--duration", "0"},
         {},
         "--duration takes a positive number of seconds up to 31536000 (a year), not '0'"},
        {{"--whip-url", "u", "--duration", "ten"},
         {},
         "--duration takes a positive number of seconds up to 31536000 (a year), not 'ten'"},
        {{"--whip-url", "u", "--duration", "-3"},
         {},
         "--duration takes a positive number of seconds up to 31536000 (a year), not '-3'"},
        {{"--whip-url", "u", "--duration", year_and_a_bit},
         {},
         "--duration takes a positive number of seconds up to 31536000 (a year), not '31536001'"},
        {{"--whip-url", "u", "--duration", "1e300"},
         {},
         "--duration takes a positive number of seconds up to 31536000 (a year), not '1e300'"},
        {{"--whip-url", "u", "--loud"}, {}, "unknown option '--loud'"},
    };
    // There is no trace per case here: a failure is recognised by the text or value it prints.
    for (const auto& c : cases) {
        auto r = parse_publish_args(c.words, c.env);
        if (!c.error.empty()) {
            // ASSERT rather than EXPECT, since a result that succeeded has no error to read; the
            // first such case ends the whole test.
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().full_text(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().full_text();
        EXPECT_EQ(r.value().whip_url, c.url);
        EXPECT_EQ(r.value().quality, c.quality);
        // Exact comparison of doubles is fine here: 2.5 and 31536000 both have exact binary forms.
        // Without --duration the result must be nullopt, not zero.
        EXPECT_EQ(r.value().duration_s, c.duration);
    }
}

// The bearer token comes from a file or the environment, never from the command line itself.
TEST(PublishArgs, TakesTheBearerTokenFromAFileOrTheEnvironmentOnly) {
    const std::string file = ::testing::TempDir() + "/whip-token.txt";
    // The token mixes letters, digits and the punctuation .-~+/= to show that these characters are
    // accepted and kept while the surrounding blanks go.
    std::ofstream(file) << "  tok_FILE.123-~+/=\n";
    const std::string spaced = ::testing::TempDir() + "/whip-token-spaced.txt";
    std::ofstream(spaced) << "two words\n";
    // Built as a named string because a string_view of a temporary concatenation would dangle once
    // the table is made.
    const std::string inline_file = "--bearer-token-file=" + file;
    struct Case {
        const char* name;
        std::vector<std::string_view> words;
        std::optional<std::string> env;
        // Empty means that no token was given, which is a success and not an error.
        std::string token;
        std::string error;  // when not empty
    };
    const Case cases[] = {
        {"none", {"--whip-url", "u"}, {}, "", ""},
        {"from the file", {"--whip-url", "u", "--bearer-token-file", file}, {}, "tok_FILE.123-~+/=", ""},
        {"from the environment", {"--whip-url", "u"}, "tok_ENV", "tok_ENV", ""},
        {"the file wins over the environment", {"--whip-url", "u", inline_file}, "tok_ENV", "tok_FILE.123-~+/=", ""},
        {"empty environment is none", {"--whip-url", "u"}, "", "", ""},
        {"a token argument is refused and says why",
         {"--whip-url", "u", "--bearer-token", "tok_ARG"},
         {},
         "",
         "--bearer-token: the token is not taken as an argument, since every local user can read a program's "
         "arguments; use --bearer-token-file PATH or ORVELSTREAM_WHIP_TOKEN"},
        {"a file with two words",
         {"--whip-url", "u", "--bearer-token-file", spaced},
         {},
         "",
         "--bearer-token-file: " + spaced + " does not hold one token (visible characters, no spaces)"},
        {"a missing file",
         {"--whip-url", "u", "--bearer-token-file", "/nonexistent/t"},
         {},
         "",
         "--bearer-token-file: cannot read /nonexistent/t: No such file or directory (os error 2)"},
        {"twice",
         {"--whip-url", "u", "--bearer-token-file", file, "--bearer-token-file", file},
         {},
         "",
         "give --bearer-token-file once"},
        {"an environment value with a line break",
         {"--whip-url", "u"},
         "tok\nX",
         "",
         "ORVELSTREAM_WHIP_TOKEN does not hold one token (visible characters, no spaces)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string_view> words(c.words.begin(), c.words.end());
        // The second argument is the address's environment value, left unset since these cases
        // give --whip-url; the third is the token's.
        auto r = parse_publish_args(words, std::nullopt, c.env);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().full_text(), c.error);
            // The well-formed sample tokens start with "tok_", so one search covers them. The file
            // paths quoted in errors contain "whip-token", which does not match.
            EXPECT_EQ(r.error().full_text().find("tok_"), std::string::npos) << "no token in an error";
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().full_text();
        EXPECT_EQ(r.value().bearer_token, c.token);
    }
}

// Where `orvelstream publish` finds its streaming process: beside the program (build folder,
// portable bundle), else in ../lib/orvelstream (system package: a program in a folder of root's that
// nobody else writes), else nowhere; never one another user could have put there.
TEST(PublishHandOver, FindsTheStreamingProcessInEachLayout) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(::testing::TempDir()) / "handover";
    // Leftovers of an earlier run, perhaps with other owners or modes, would change what is found.
    fs::remove_all(root);
    // Creates the parent folders, writes a stub script and then sets the mode exactly: 0700, or
    // 0400 when it should not be executable. The stubs are never run.
    auto make_executable = [](const fs::path& p, bool executable = true) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read);
    };
    make_executable(root / "bundle/orvelstream-publish");
    make_executable(root / "usr/lib/orvelstream/orvelstream-publish");
    // Only the folder is needed: no layout contains an `orvelstream` file, so the search has to
    // work from the path alone.
    fs::create_directories(root / "usr/bin");
    make_executable(root / "both/bin/orvelstream-publish");
    make_executable(root / "both/lib/orvelstream/orvelstream-publish");
    // Mode 0400 leaves the owner able to read the file but without an execute bit; the search must
    // treat it as not there, without an error.
    make_executable(root / "unreadable/orvelstream-publish", false);
    fs::create_directories(root / "none/bin");

    // An error and "nothing found" both come back as nullopt, so the expectation inside is what
    // tells them apart: a refusal fails the test here.
    auto found = [](const fs::path& self) -> std::optional<fs::path> {
        auto r = orvel::cli::find_publish_executable(self);
        EXPECT_TRUE(r.ok()) << self << ": " << r.error().full_text();
        return r.ok() ? r.value() : std::nullopt;
    };
    // The test's folders are root's when it runs as root: then usr/bin is laid out as the system's.
    const bool as_root = ::geteuid() == 0;
    EXPECT_EQ(found(root / "bundle/orvelstream"), root / "bundle/orvelstream-publish");
    // The program is only in the lib folder. That folder counts when usr/bin belongs to root; for
    // an ordinary user's run the same tree must give nothing.
    EXPECT_EQ(found(root / "usr/bin/orvelstream"),
              as_root ? std::optional(root / "usr/lib/orvelstream/orvelstream-publish") : std::nullopt);
    // With a copy in both places the one beside the program wins. Run as root, this checks the
    // order, since the lib copy would be accepted too.
    EXPECT_EQ(found(root / "both/bin/orvelstream"), root / "both/bin/orvelstream-publish");
    EXPECT_EQ(found(root / "unreadable/orvelstream"), std::nullopt);
    EXPECT_EQ(found(root / "none/bin/orvelstream"), std::nullopt);
    // Giving a file to another user takes root's rights, so the rest cannot be set up otherwise.
    if (!as_root) return;

    // Files and folders of another user (nobody, 65534), or that others may write, are refused.
    make_executable(root / "theirs/orvelstream-publish");
    ASSERT_EQ(::chown((root / "theirs/orvelstream-publish").c_str(), 65534, 65534), 0);
    make_executable(root / "open/orvelstream-publish");
    ASSERT_EQ(::chmod((root / "open/orvelstream-publish").c_str(), 0777), 0);
    make_executable(root / "shared/orvelstream-publish");
    // The file itself stays root's with mode 0700; only its folder is open, with the sticky bit as
    // on /tmp. The refusal must therefore name the folder, not the file.
    ASSERT_EQ(::chmod((root / "shared").c_str(), 01777), 0);
    const struct {
        const char* layout;
        std::string error;
    } refused[] = {
        {"theirs",
         (root / "theirs/orvelstream-publish").string() + " is not used: it belongs to another user (uid 65534)"},
        {"open", (root / "open/orvelstream-publish").string() + " is not used: others than its owner may write it"},
        {"shared", (root / "shared").string() + " is not used: others than its owner may write it"},
    };
    for (const auto& r : refused) {
        // A refusal is an error, not an empty result, so that the user learns which path was
        // rejected and why.
        auto result = orvel::cli::find_publish_executable(root / r.layout / "orvelstream");
        ASSERT_FALSE(result.ok()) << r.layout;
        EXPECT_EQ(result.error().full_text(), r.error);
    }
    // A bundle of a user's own (not root's) never looks in the lib folder beside it, whoever made that.
    make_executable(root / "tmp/lib/orvelstream/orvelstream-publish");
    fs::create_directories(root / "tmp/bundle");
    // The lib copy stays root's and executable, as in the usr layout that was accepted above; the
    // bundle folder's owner is what rules it out. The expected outcome is nothing found, not a
    // refusal.
    ASSERT_EQ(::chown((root / "tmp/bundle").c_str(), 65534, 65534), 0);
    EXPECT_EQ(found(root / "tmp/bundle/orvelstream"), std::nullopt);
}
