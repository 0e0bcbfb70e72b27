// A clock for tests that moves only when somebody sleeps or the test
// advances it; installed for the life of the object. A still clock moves
// only when the test advances it: a sleep through it passes a millisecond
// of real time instead (so waits such as a cool-down end when the test
// says so, and threads that poll do not spin).
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "tools.h"

class ManualClock : public ClockSource {
public:
    enum Mode { kSleepsMoveIt, kStill };
    explicit ManualClock(Mode mode = kSleepsMoveIt) : still_(mode == kStill) { Set_Clock_Source(this); }
    ~ManualClock() override { Set_Clock_Source(nullptr); }
    ManualClock(const ManualClock &) = delete;
    ManualClock &operator=(const ManualClock &) = delete;

    int64_t MonotonicUs() override { return now_.load(); }
    int64_t WallSeconds() override { return 1700000000 + now_.load() / 1000000; }
    void SleepUs(int64_t us) override {
        if (us <= 0) return;
        if (still_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        now_ += us;
        slept_ += us;
    }

    void Advance(int64_t us) { now_ += us; }
    int64_t Now() const { return now_.load(); }
    // Microseconds slept through the clock since construction.
    int64_t Slept() const { return slept_.load(); }

private:
    const bool still_;
    std::atomic<int64_t> now_{1000000000};
    std::atomic<int64_t> slept_{0};
};
