#include "tools.h"

#include <cerrno>
#include <gtest/gtest.h>

TEST(Throw, SystemErrorCarriesErrnoAndText) {
    try {
        ThrowSystem(ENOENT, "Open failed");
        FAIL() << "no throw";
    } catch (const std::exception &e) {
        EXPECT_EQ(ErrnoOf(e), ENOENT);
        EXPECT_STREQ(e.what(), "Open failed: No such file or directory");
    }
}

TEST(Throw, RuntimeErrorHasNoErrno) {
    try {
        ThrowRuntime("Out of list range.");
        FAIL() << "no throw";
    } catch (const std::exception &e) {
        EXPECT_EQ(ErrnoOf(e), 0);
        EXPECT_STREQ(e.what(), "Out of list range.");
    }
}
