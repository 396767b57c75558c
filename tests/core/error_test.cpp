/*
 * Checks that errors chain from the outermost context down to the first cause, and that a result
 * or status holds either success or such an error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

using orvel::Error;

TEST(Error, FullTextJoinsEveryCause) {
    // Each context() call becomes the new outermost message and the former error its cause, so the
    // last one added is read first.
    Error e = Error("inner").context("middle").context("outer");
    EXPECT_EQ(e.full_text(), "outer: middle: inner");
    EXPECT_EQ(e.message(), "outer");
    // Fatal on null, because the next check dereferences the cause.
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "middle");
    EXPECT_EQ(Error("alone").full_text(), "alone");
}

TEST(Error, OsErrorNamesMessageAndCode) {
    EXPECT_EQ(Error::os(ENOENT).full_text(), "No such file or directory (os error 2)");
}

TEST(Result, HoldsValueOrError) {
    orvel::Result<int> good = 7;
    orvel::Result<int> bad = Error("nope");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().full_text(), "nope");
    orvel::Status fine;
    orvel::Status failed = Error("x");
    EXPECT_TRUE(fine.ok());
    EXPECT_EQ(failed.error().message(), "x");
}
