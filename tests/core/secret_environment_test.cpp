/*
 * Follows secrets from the process environment into a held object and out again into an explicit
 * list for handing on. Taking them removes the variables from the environment, so getenv() no
 * longer finds them, while the held copy stays available. The test changes the environment of the
 * whole process, and its steps depend on their order: set, take, look, hand on.
 */
#include "core/secret_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvel {
namespace {

// Looks for a whole NAME=value entry, so a right name with a wrong value does not count.
bool has(const std::vector<std::string>& entries, const std::string& entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

TEST(SecretEnvironment, TheSecretsLeaveTheEnvironmentAndComeBackOnlyWhenHandedOn) {
    ::setenv("ORVELSTREAM_WHIP_URL", "https://ingest.example/whip/sk_123", 1);
    ::setenv("ORVELSTREAM_ICE_SERVERS", "", 1);  // set, if empty
    ::unsetenv("ORVELSTREAM_WHIP_TOKEN");
    ::setenv("ORVELSTREAM_LOG", "debug", 1);  // no secret: stays

    const SecretEnvironment& taken = take_secret_environment();
    ASSERT_TRUE(taken.whip_url.has_value());
    EXPECT_EQ(taken.whip_url->view(), "https://ingest.example/whip/sk_123");
    EXPECT_TRUE(taken.whip_url->kept_out_of_dumps());
    ASSERT_TRUE(taken.ice_servers.has_value());
    EXPECT_TRUE(taken.ice_servers->empty());
    // A variable that was not set stays distinct from one set to an empty text, as ICE_SERVERS
    // above is.
    EXPECT_FALSE(taken.whip_token.has_value());
    for (const char* name : kSecretVariables) EXPECT_EQ(std::getenv(name), nullptr) << name;
    EXPECT_STREQ(std::getenv("ORVELSTREAM_LOG"), "debug");

    // A second call finds nothing and forgets nothing.
    EXPECT_EQ(take_secret_environment().whip_url->view(), "https://ingest.example/whip/sk_123");
    // Both functions refer to one shared object, not to copies.
    EXPECT_EQ(&secret_environment(), &taken);

    const std::vector<std::string> handed_on = environment_with_secrets();
    EXPECT_TRUE(has(handed_on, "ORVELSTREAM_WHIP_URL=https://ingest.example/whip/sk_123"));
    EXPECT_TRUE(has(handed_on, "ORVELSTREAM_ICE_SERVERS="));
    EXPECT_TRUE(has(handed_on, "ORVELSTREAM_LOG=debug"));
    // Searched by prefix, since an unset variable must not return even as an empty entry.
    EXPECT_EQ(std::count_if(handed_on.begin(), handed_on.end(),
                            [](const std::string& e) { return e.rfind("ORVELSTREAM_WHIP_TOKEN=", 0) == 0; }),
              0);

    EnvironmentBlock block(handed_on);
    size_t n = 0;
    while (block.get()[n] != nullptr) ++n;
    // The array ends with a null pointer, as exec-style calls expect, and the count before it
    // shows that no entry was lost.
    EXPECT_EQ(n, handed_on.size());
    ::unsetenv("ORVELSTREAM_LOG");
}

}  // namespace
}  // namespace orvel
