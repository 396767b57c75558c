/*
 * Tables of made-up ownership facts run through two rules: one gives the reason a file or folder
 * is not trusted, or none when it is, and the other tells whether a folder is the system's. No
 * file is touched, so root's and strangers' files can be tested without rights over them.
 */
#include "core/companion_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

namespace orvel {
namespace {

TEST(CompanionFile, WhoseFilesAndFoldersAreTrusted) {
    const uid_t me = 1000;
    const struct {
        // Owner uid, mode with its octal type bits (0100000 file, 040000 folder), and whether the
        // group is the owner's own.
        PathOwnership facts;
        std::optional<std::string> why;  // none: trusted
    } rows[] = {
        {{0, 0100755, false}, std::nullopt},   // root's, as a package installs it
        {{me, 0100755, false}, std::nullopt},  // the user's own bundle
        {{me, 040700, false}, std::nullopt},
        {{me, 040775, true}, std::nullopt},  // group write, but the group is the user's own
        {{me, 040775, false}, "others than its owner may write it"},
        {{0, 041777, false}, "others than its owner may write it"},  // a shared temporary folder
        {{me, 0100757, false}, "others than its owner may write it"},
        {{1001, 0100755, false}, "it belongs to another user (uid 1001)"},
        {{1001, 040777, false}, "it belongs to another user (uid 1001)"},
    };
    for (const auto& r : rows) {
        // The last row breaks both rules and expects the uid text, so the owner has to be judged
        // before the write bits.
        EXPECT_EQ(untrusted_because(r.facts, me), r.why)
            << std::oct << r.facts.mode << std::dec << " " << r.facts.owner;
    }
}

TEST(CompanionFile, OnlyAFolderOfRootsThatNobodyElseWritesIsTheSystems) {
    EXPECT_TRUE(system_folder({0, 040755, false}));
    EXPECT_TRUE(system_folder({0, 040555, false}));
    // The flag that excuses group write in the table above must not excuse it here.
    EXPECT_FALSE(system_folder({0, 040775, true})) << "root's group may hold others";
    EXPECT_FALSE(system_folder({0, 041777, false}));
    EXPECT_FALSE(system_folder({1000, 040755, false})) << "a user's bundle";
}

}  // namespace
}  // namespace orvel
