/*
 * Reads the steady clock unless a replacement function is set.
 */
#include "monotonic_clock.h"

#include <chrono>

namespace zarvel {
namespace {

ClockFunction& currentClock() {
    static ClockFunction clock;
    return clock;
}

} // namespace

qint64 monotonicMs() {
    if (const ClockFunction& clock = currentClock()) {
        return clock();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ClockFunction setMonotonicClock(ClockFunction clock) {
    // Moving leaves the stored function in an unspecified state, so the next line must assign it,
    // even when the new one is empty.
    ClockFunction previous = std::move(currentClock());
    currentClock() = std::move(clock);
    return previous;
}

} // namespace zarvel
