#pragma once

#include <chrono>
#include <functional>

namespace zarvel::load {

// Runs the event loop for at most span, calling tick every `every`, until done() holds after a
// tick (without done, for the whole span). Says whether done() held.
bool runTicking(std::chrono::milliseconds span, const std::function<void()>& tick,
                const std::function<bool()>& done = {},
                std::chrono::milliseconds every = std::chrono::milliseconds(10));

} // namespace zarvel::load
