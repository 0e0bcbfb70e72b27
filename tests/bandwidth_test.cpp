/*
 * Checks the reserve and the waits of BandwidthLimiter against a ManualClock, so the expected
 * waits are microsecond figures read from Slept(). The tests set a rate, in some cases let the
 * clock run to fill the reserve, then ask for bytes and compare both the granted count and the
 * time slept. The clock is created before any limiter, and the sums rest on a burst of two seconds
 * of rate.
 */
#include "tools.h"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

#include "manual_clock.h"

namespace {

// SetBandwidth(100) in bytes per second; a double, so the division in the two-thread test is not
// truncated.
constexpr double kRate = 102400;  // 100 KiB/s

// A limiter at 100 KiB/s whose reserve is full (two seconds of rate).
void FillReserve(BandwidthLimiter &limiter, ManualClock &clock) {
    limiter.SetBandwidth(100);
    // Ten seconds would earn 1024000 bytes, but the reserve stops at 204800.
    clock.Advance(10 * 1000000);
}

}  // namespace

TEST(BandwidthLimiter, FullReserveGoesAtOnceThenWaits) {
    ManualClock clock;
    BandwidthLimiter limiter;
    FillReserve(limiter, clock);
    EXPECT_EQ(limiter.GetAvailableSize(1, 16384), 16384u);
    EXPECT_EQ(limiter.GetAvailableSize(1, 188416), 188416u);  // the rest of 204800
    EXPECT_EQ(clock.Slept(), 0);
    EXPECT_EQ(limiter.GetAvailableSize(1, 1024), 1024u);
    EXPECT_EQ(clock.Slept(), 10000);  // 1024 bytes at 102400 bytes/s
}

TEST(BandwidthLimiter, EmptyReserveSleepsForTheRequest) {
    ManualClock clock;
    BandwidthLimiter limiter;
    limiter.SetBandwidth(100);
    // The arguments are unit size and count, and the result is a count, not bytes: 512 * 100 bytes
    // take half a second.
    EXPECT_EQ(limiter.GetAvailableSize(512, 100), 100u);  // 51200 bytes
    EXPECT_EQ(clock.Slept(), 500000);
    // A request beyond the burst takes several sleeps that add up.
    EXPECT_EQ(limiter.GetAvailableSize(1, 5 * 102400), static_cast<size_t>(5 * 102400));
    EXPECT_NEAR(static_cast<double>(clock.Slept()), 5500000.0, 10.0);
}

TEST(BandwidthLimiter, UnlimitedRatesNeverWait) {
    ManualClock clock;
    const double rates[] = {0, -1, -100000, std::nan(""), std::numeric_limits<double>::infinity(), 1e300};
    for (double rate : rates) {
        BandwidthLimiter limiter;
        // A finite rate comes first, so the next call has to lift a limit already in force.
        limiter.SetBandwidth(100);
        limiter.SetBandwidth(rate);
        EXPECT_EQ(limiter.GetAvailableSize(1, 1 << 30), static_cast<size_t>(1 << 30)) << rate;
        // 65536 * 65536 is 2^32, which would wrap to 0 in a 32-bit product.
        EXPECT_EQ(limiter.GetAvailableSize(65536, 65536), 65536u) << rate;
    }
    EXPECT_EQ(clock.Slept(), 0);
}

TEST(BandwidthLimiter, ZeroItemsReturnZeroAtOnce) {
    ManualClock clock;
    BandwidthLimiter limiter;
    limiter.SetBandwidth(1);
    EXPECT_EQ(limiter.GetAvailableSize(1, 0), 0u);
    EXPECT_EQ(limiter.GetAvailableSize(0, 100), 0u);
    EXPECT_EQ(clock.Slept(), 0);
}

TEST(BandwidthLimiter, PushBackRefillsUpToTheBurst) {
    ManualClock clock;
    BandwidthLimiter limiter;
    FillReserve(limiter, clock);
    EXPECT_EQ(limiter.GetAvailableSize(1, 204800), 204800u);
    limiter.PushBack(50000);
    EXPECT_EQ(limiter.GetAvailableSize(1, 50000), 50000u);
    EXPECT_EQ(clock.Slept(), 0);

    // Giving back more than was taken never raises the reserve past the burst.
    limiter.PushBack(10 * 1024 * 1024);
    EXPECT_EQ(limiter.GetAvailableSize(1, 204800), 204800u);
    EXPECT_EQ(clock.Slept(), 0);
    limiter.GetAvailableSize(1, 1);
    EXPECT_GT(clock.Slept(), 0);
}

TEST(BandwidthLimiter, LowerRateCapsTheReserveAtNextRefill) {
    ManualClock clock;
    BandwidthLimiter limiter;
    FillReserve(limiter, clock);  // 204800 in reserve
    limiter.SetBandwidth(10);     // burst now 20480
    // Of the old 204800 bytes 20480 survive; the next 10240 then take one second at 10240 bytes/s.
    EXPECT_EQ(limiter.GetAvailableSize(1, 20480), 20480u);
    EXPECT_EQ(clock.Slept(), 0);
    limiter.GetAvailableSize(1, 10240);
    EXPECT_EQ(clock.Slept(), 1000000);
}

TEST(BandwidthLimiter, TwoThreadsShareOneBudget) {
    ManualClock clock;
    BandwidthLimiter limiter;
    limiter.SetBandwidth(100);
    const int kCalls = 50;
    const size_t kChunk = 16384;
    auto worker = [&] {
        for (int i = 0; i < kCalls; ++i) ASSERT_EQ(limiter.GetAvailableSize(1, kChunk), kChunk);
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    // Both threads together moved 2 * 50 * 16 KiB at 100 KiB/s: 16 seconds.
    double expected = 2.0 * kCalls * kChunk / kRate * 1e6;
    // The upper bound allows 2 microseconds of rounding for each of the 100 calls.
    EXPECT_GE(clock.Slept(), static_cast<int64_t>(expected) - 1);
    EXPECT_LE(clock.Slept(), static_cast<int64_t>(expected) + 2 * kCalls * 2);
}
