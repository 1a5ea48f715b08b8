#pragma once

#include "monotonic_clock.h"

#include <QtGlobal>

#include <utility>

namespace zarvel::testing {

// While it lives, time as the server reads it stands still unless the test moves it.
class FakeClock {
public:
    FakeClock()
        : previous_(setMonotonicClock([this] { return now; })) {}
    ~FakeClock() { setMonotonicClock(std::move(previous_)); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    qint64 now = 1'000'000;

private:
    ClockFunction previous_;
};

} // namespace zarvel::testing
