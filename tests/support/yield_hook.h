#pragma once

#include "event_yield.h"

#include <functional>

namespace zarvel::testing {

// While it lives, every yield of the server runs onYield (when set) instead of the event loop,
// so a test can make a chosen event happen at a chosen yield.
class YieldHook {
public:
    YieldHook()
        : previous_(setYieldFunction([this] {
            if (onYield) {
                onYield();
            }
        })) {}
    ~YieldHook() { setYieldFunction(std::move(previous_)); }
    YieldHook(const YieldHook&) = delete;
    YieldHook& operator=(const YieldHook&) = delete;

    std::function<void()> onYield;

private:
    YieldFunction previous_;
};

} // namespace zarvel::testing
