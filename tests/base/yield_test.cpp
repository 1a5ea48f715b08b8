#include "event_yield.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace zarvel {
namespace {

// Replaces what a yield does for the length of a test.
class YieldRules : public ::testing::Test {
protected:
    YieldRules()
        : previous_(setYieldFunction([this] {
            if (onYield) {
                onYield();
            }
        })) {}
    ~YieldRules() override { setYieldFunction(previous_); }

    std::function<void()> onYield;

private:
    YieldFunction previous_;
};

TEST_F(YieldRules, GoesThroughTheReplaceableFunction) {
    int calls = 0;
    onYield = [&] {
        ++calls;
    };
    yieldToEventLoop();
    yieldToEventLoop();
    EXPECT_EQ(calls, 2);
}

TEST_F(YieldRules, NestsOnlyToABoundedDepth) {
    int deepest = 0;
    int calls = 0;
    onYield = [&] {
        ++calls;
        deepest = std::max(deepest, yieldDepth());
        yieldToEventLoop(); // a packet handled during a yield yields again, without end
    };
    yieldToEventLoop();
    EXPECT_EQ(deepest, kMaxYieldDepth);
    EXPECT_EQ(calls, kMaxYieldDepth);
    EXPECT_EQ(yieldDepth(), 0);
}

// Reads begin from the event loop and in the yields of work begun there, never deeper.
TEST_F(YieldRules, ReadsBeginOnlyOutsideYieldsAndOneYieldDeep) {
    std::vector<bool> mayBegin{PacketTurn::mayBegin()};
    onYield = [&] {
        mayBegin.push_back(PacketTurn::mayBegin());
        yieldToEventLoop();
    };
    yieldToEventLoop();
    EXPECT_EQ(mayBegin, (std::vector<bool>{true, true, false, false, false}));
}

// From the event loop a read takes its turn of packets; in a yield one packet starts in all,
// whichever read it belongs to, and the rest of a packet begun may still be read.
TEST_F(YieldRules, PacketsATurnAndOneAYield) {
    {
        PacketTurn turn;
        int started = 0;
        while (started < 100 && turn.mayGoOn(true)) {
            turn.packetStarted();
            ++started;
        }
        EXPECT_EQ(started, kPacketsPerTurn);
    }
    std::vector<int> startedPerYield;
    onYield = [&] {
        int started = 0;
        for (int read = 0; read < 3; ++read) {
            PacketTurn turn;
            EXPECT_TRUE(turn.mayGoOn(false)); // the rest of a packet under way
            while (started < 100 && turn.mayGoOn(true)) {
                turn.packetStarted();
                ++started;
            }
        }
        startedPerYield.push_back(started);
    };
    yieldToEventLoop();
    yieldToEventLoop();
    EXPECT_EQ(startedPerYield, (std::vector<int>{1, 1}));
}

// A tick that comes due while the same timer's tick is still under way does not start;
// other work does.
TEST_F(YieldRules, WorkOnceAtATime) {
    OnceAtATime tick;
    OnceAtATime other;
    std::vector<const char*> ran;
    tick.run([&] {
        ran.push_back("tick");
        tick.run([&] { ran.push_back("nested tick"); });
        other.run([&] { ran.push_back("other"); });
        EXPECT_TRUE(tick.running());
    });
    EXPECT_FALSE(tick.running());
    tick.run([&] { ran.push_back("next tick"); });
    EXPECT_EQ(ran, (std::vector<const char*>{"tick", "other", "next tick"}));
}

TEST_F(YieldRules, NothingRunsInTheYieldsOfWorkThatMustNotYield) {
    int calls = 0;
    onYield = [&] {
        ++calls;
    };
    {
        const NoYield outer;
        {
            const NoYield inner;
            yieldToEventLoop();
        }
        yieldToEventLoop();
        EXPECT_EQ(yieldDepth(), 0);
    }
    EXPECT_EQ(calls, 0);
    yieldToEventLoop();
    EXPECT_EQ(calls, 1);
}

// Dropped sockets are deleted only when no yield and no read is under way.
TEST_F(YieldRules, TheSweepWaitsForEveryYieldAndEveryRead) {
    EXPECT_TRUE(maySweep());
    std::optional<bool> inYield;
    onYield = [&] {
        inYield = maySweep();
    };
    yieldToEventLoop();
    EXPECT_EQ(inYield, false);
    {
        const PacketTurn read;
        EXPECT_FALSE(maySweep());
    }
    EXPECT_TRUE(maySweep());
}

} // namespace
} // namespace zarvel
