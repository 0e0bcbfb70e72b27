// A clock for tests whose wall time is set by the test (also backwards);
// the monotonic clock and sleeps stay real. Installed for its lifetime.
#pragma once

#include <atomic>

#include "tools.h"

class SettableWallClock : public ClockSource {
public:
    explicit SettableWallClock(int64_t wall) : wall_(wall) { Set_Clock_Source(this); }
    ~SettableWallClock() override { Set_Clock_Source(nullptr); }
    SettableWallClock(const SettableWallClock &) = delete;
    SettableWallClock &operator=(const SettableWallClock &) = delete;

    int64_t WallSeconds() override { return wall_.load(); }
    void Set(int64_t wall) { wall_ = wall; }

private:
    std::atomic<int64_t> wall_;
};
