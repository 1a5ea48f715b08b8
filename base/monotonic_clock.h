#pragma once

#include <QtGlobal>

#include <functional>

namespace zarvel {

// Milliseconds on a clock that only moves forward (not the wall clock, which the operator may
// set back). Pacing, idleness and the refusal log read time here and nowhere else, so tests
// step it instead of sleeping.
qint64 monotonicMs();

using ClockFunction = std::function<qint64()>;

// Replaces the clock and returns the previous function; an empty function restores the
// steady clock.
ClockFunction setMonotonicClock(ClockFunction clock);

} // namespace zarvel
