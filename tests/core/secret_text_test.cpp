#include "core/secret_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace orvel {
namespace {

// The VmFlags the kernel shows for the mapping that holds `address` ("dd": left out of core dumps).
std::string vm_flags_of(const void* address) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        uintptr_t from = 0;
        uintptr_t to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-') {
            inside = from <= at && at < to;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return "";
}

TEST(SecretText, HoldsItsTextInPagesLeftOutOfCoreDumps) {
    const SecretText token("tok_9aQ2xLm7Zp3W");
    EXPECT_EQ(token.view(), "tok_9aQ2xLm7Zp3W");
    EXPECT_STREQ(token.c_str(), "tok_9aQ2xLm7Zp3W");
    EXPECT_TRUE(token == "tok_9aQ2xLm7Zp3W");
    EXPECT_TRUE(token.kept_out_of_dumps());
    EXPECT_NE(vm_flags_of(token.c_str()).find(" dd"), std::string::npos) << vm_flags_of(token.c_str());

    // Copies get pages of their own; a move takes them over.
    SecretText copy = token;
    EXPECT_NE(copy.c_str(), token.c_str());
    EXPECT_EQ(copy.view(), token.view());
    SecretText moved = std::move(copy);
    EXPECT_EQ(moved.view(), token.view());
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from one is empty
    moved = SecretText("another");
    EXPECT_EQ(moved.view(), "another");

    const SecretText none;
    EXPECT_TRUE(none.empty());
    EXPECT_STREQ(none.c_str(), "");
    EXPECT_EQ(SecretText("").c_str()[0], '\0');
}

}  // namespace
}  // namespace orvel
