#include "event_yield.h"

#include <gtest/gtest.h>

namespace zarvel {
namespace {

TEST(Yield, GoesThroughTheReplaceableFunction) {
    int calls = 0;
    const YieldFunction previous = setYieldFunction([&] { ++calls; });
    yieldToEventLoop();
    yieldToEventLoop();
    setYieldFunction(previous);
    EXPECT_EQ(calls, 2);
}

TEST(Yield, NestsOnlyToABoundedDepth) {
    int deepest = 0;
    int calls = 0;
    const YieldFunction previous = setYieldFunction([&] {
        ++calls;
        deepest = std::max(deepest, yieldDepth());
        yieldToEventLoop(); // a packet handled during a yield yields again, without end
    });
    yieldToEventLoop();
    setYieldFunction(previous);
    EXPECT_EQ(deepest, kMaxYieldDepth);
    EXPECT_EQ(calls, kMaxYieldDepth);
    EXPECT_EQ(yieldDepth(), 0);
}

} // namespace
} // namespace zarvel
