#pragma once

#include <cstdint>
#include <functional>

namespace zarvel {

// Every place where the server lets other events run in the middle of its work (a broadcast
// after each slot, the movement tick, Start, a registration, the sayings) calls this one
// function. By default it processes the pending events of the event loop; tests replace it to
// run a chosen event at a chosen yield.
void yieldToEventLoop();

using YieldFunction = std::function<void()>;

// Replaces what a yield does and returns the previous function; an empty function restores
// the default.
YieldFunction setYieldFunction(YieldFunction function);

// Yields nest (a packet handled during a yield may yield again); deeper ones return at once so
// that a flood of packets cannot exhaust the stack.
inline constexpr int kMaxYieldDepth = 4;

int yieldDepth();

// A number for the innermost yield under way, different for every yield; 0 outside yields.
// The connections start at most one packet in any one yield.
std::uint64_t yieldSerial();

} // namespace zarvel
