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

namespace {
// A clock that only moves when somebody sleeps.
class ManualClock : public ClockSource {
public:
    int64_t MonotonicUs() override { return now; }
    int64_t WallSeconds() override { return 1000000 + now / 1000000; }
    void SleepUs(int64_t us) override { now += us; }
    int64_t now = 0;
};
}  // namespace

TEST(Clock, ReplaceableSourceAndRestore) {
    ManualClock manual;
    Set_Clock_Source(&manual);
    Sleep_Ms(10000);
    EXPECT_EQ(Now_Monotonic_Us(), 10000000);
    EXPECT_EQ(Now_Wall_Seconds(), 1000010);
    Set_Clock_Source(nullptr);
    int64_t a = Now_Monotonic_Us();
    Sleep_Ms(2);
    EXPECT_GE(Now_Monotonic_Us() - a, 2000);
}
