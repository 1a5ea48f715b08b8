#include "event_yield.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// The default yield asks the probes before a pass of the event loop: one that says input arrived
// lets the pass happen; when none does and the last pass is recent, the yield returns without
// one, and what waits in the loop runs at a later pass.
TEST(YieldPasses, APassOnlyWhenAProbeSaysInputArrivedOrTheLastIsOld) {
    bool arrived = true;
    int asked = 0;
    const int owner = 0;
    addReadyProbe(&owner, [&] {
        ++asked;
        return arrived;
    });
    bool shown = false;
    // The first yield runs a pass; a second right after it, with nothing arrived, does not. A
    // machine that stops this thread for longer than kIdlePassUs in between makes that second
    // yield's pass due by its age: try again then, a few times at most.
    for (int attempt = 0; attempt < 10 && !shown; ++attempt) {
        arrived = true;
        bool first = false;
        QMetaObject::invokeMethod(
            qApp, [&] { first = true; }, Qt::QueuedConnection);
        const auto start = std::chrono::steady_clock::now();
        yieldToEventLoop();
        const auto afterFirst = std::chrono::steady_clock::now();
        ASSERT_TRUE(first) << "a probe said input arrived";
        arrived = false;
        bool second = false;
        QMetaObject::invokeMethod(
            qApp, [&] { second = true; }, Qt::QueuedConnection);
        const int askedBefore = asked;
        // Past the few microseconds in which a yield never makes a pass, whatever arrived.
        while (std::chrono::steady_clock::now() - afterFirst < std::chrono::microseconds(50)) {
        }
        yieldToEventLoop();
        if (std::chrono::steady_clock::now() - start < std::chrono::microseconds(kIdlePassUs)) {
            EXPECT_FALSE(second) << "no pass: nothing arrived and the last pass is recent";
            EXPECT_EQ(asked, askedBefore + 1);
            shown = true;
        }
        QCoreApplication::processEvents();
        EXPECT_TRUE(second);
    }
    EXPECT_TRUE(shown);
    removeReadyProbe(&owner);
}

} // namespace
} // namespace zarvel
