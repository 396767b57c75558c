// The screen choice goes only where its owner says: the store handed over, read back only when it
// is a token the portal could have issued.
#include "capture/pipewire/screen_consent.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace orvel::pipewire {
namespace {

// Keeps the token in a public field, so a test can plant any value directly, even one the code
// under test would not accept.
class MemoryTokenStore final : public RestoreTokenStore {
public:
    std::optional<std::string> get() const override { return value; }
    Status set(const std::string& token) const override {
        value = token;
        return {};
    }
    Status remove() const override {
        value.reset();
        return {};
    }
    // mutable because the interface declares set() and remove() const.
    mutable std::optional<std::string> value;
};

// With no store there is no token to read, yet consent counts as known, so the missing token does
// not hold the start back.
TEST(ScreenConsent, WithoutAStoreNothingIsKeptAndAStartAsks) {
    use_restore_token_store(nullptr);
    forget_portal_knowledge_for_test();
    EXPECT_EQ(stored_restore_token(), std::nullopt);
    EXPECT_TRUE(screen_consent_known());
}

TEST(ScreenConsent, OnlyTokensThePortalCouldIssueCount) {
    auto store = std::make_shared<MemoryTokenStore>();
    use_restore_token_store(store);
    forget_portal_knowledge_for_test();
    // The length limit is tested on both sides: 256 characters pass, 257 do not. Space, newline
    // and the two non-ASCII bytes of an accented letter each rule a token out.
    const struct {
        std::optional<std::string> kept;
        bool usable;
    } cases[] = {
        {std::nullopt, false},
        {"", false},
        {"5f3c9a1e-7b2d-4c1a-9e8f-0a1b2c3d4e5f", true},
        {std::string(256, 'a'), true},
        {std::string(257, 'a'), false},
        {"two words", false},
        {"line\nbreak", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        store->value = c.kept;
        // An unusable token reads as absent, not as an error.
        EXPECT_EQ(stored_restore_token(), c.usable ? c.kept : std::nullopt) << c.kept.value_or("(none)");
        EXPECT_EQ(screen_consent_known(), c.usable) << c.kept.value_or("(none)");
    }
    // The store is set for the whole process, so it is taken out again before other tests run.
    use_restore_token_store(nullptr);
}

// The streaming engine's copy of this code starts its casts through the program's.
TEST(ScreenConsent, ALoadedEngineStartsItsCastsThroughTheProgram) {
    // Static, so the lambda can count without a capture.
    static int program_starts = 0;
    start_screen_casts_with([](const std::function<bool()>&, portal::Failure* failure) -> Result<ScreenCast> {
        ++program_starts;
        if (failure != nullptr) *failure = portal::Failure::Refused;
        return Error("the program's cast");
    });
    portal::Failure failure = portal::Failure::None;
    auto cast = start_screen_cast(nullptr, &failure);
    // Reset before the first ASSERT, which could leave the test early with the hook still in
    // place.
    start_screen_casts_with(nullptr);
    ASSERT_FALSE(cast.ok());
    EXPECT_EQ(cast.error().full_text(), "the program's cast");
    EXPECT_EQ(failure, portal::Failure::Refused);
    EXPECT_EQ(program_starts, 1);
}

}  // namespace
}  // namespace orvel::pipewire
