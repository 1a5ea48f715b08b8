#include "monotonic_clock.h"
#include "thread_handoff.h"
#include "timer.h"
#include "virtual_time.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zarvel {
namespace {

using std::chrono::milliseconds;
using testing::VirtualTime;

// Each timer fires at its time, in the order due (the one started first among equals), a
// single shot once and a repeating timer at every interval; a stopped or restarted timer
// fires only as its last start says.
TEST(VirtualTimers, FireAtTheirTimesInTheOrderDue) {
    VirtualTime clock;
    const qint64 start = clock.now();
    std::vector<std::pair<char, qint64>> fired;
    Timer once;
    Timer again;
    Timer repeating;
    Timer stopped;
    Timer restarted;
    once.setSingleShot(true);
    again.setSingleShot(true);
    stopped.setSingleShot(true);
    restarted.setSingleShot(true);
    const std::pair<Timer*, char> named[] = {
        {&once, 'o'}, {&again, 'a'}, {&repeating, 'r'}, {&stopped, 's'}, {&restarted, 'x'}};
    for (const auto& [timer, name] : named) {
        QObject::connect(timer, &Timer::timeout, [&fired, &clock, name = name] {
            fired.emplace_back(name, clock.now() - 1'000'000);
        });
    }
    once.start(100);
    again.start(milliseconds(100));
    repeating.start(40);
    stopped.start(10);
    restarted.start(10);
    EXPECT_TRUE(once.isActive());
    EXPECT_EQ(once.remainingTime(), 100);
    stopped.stop();
    EXPECT_FALSE(stopped.isActive());
    clock.advance(milliseconds(5));
    EXPECT_EQ(monotonicMs(), start + 5) << "the clock is the virtual time's";
    restarted.start(); // 10 ms from now
    EXPECT_EQ(restarted.remainingTime(), 10);
    clock.advance(milliseconds(125));
    const std::vector<std::pair<char, qint64>> expected{{'x', 15},  {'r', 40},  {'r', 80},
                                                        {'o', 100}, {'a', 100}, {'r', 120}};
    EXPECT_EQ(fired, expected);
    EXPECT_FALSE(once.isActive());
    EXPECT_TRUE(repeating.isActive());
    EXPECT_EQ(repeating.remainingTime(), 30);
    EXPECT_EQ(clock.now(), start + 130);
}

// What a timeout starts, at the time it fires, waits from that time; runUntil jumps from timer
// to timer until what it waits for holds, however far off, and stops at that time; a timer due
// now runs without a jump.
TEST(VirtualTimers, RunUntilJumpsToTheNextDueTimer) {
    VirtualTime clock;
    const qint64 start = clock.now();
    int steps = 0;
    Timer chain;
    chain.setSingleShot(true);
    QObject::connect(&chain, &Timer::timeout, [&] {
        if (++steps < 3) {
            chain.start(30'000);
        }
    });
    chain.start(30'000);
    EXPECT_TRUE(clock.runUntil([&] { return steps == 3; }));
    EXPECT_EQ(clock.now(), start + 90'000);
    EXPECT_EQ(clock.waiting(), 0U);
    EXPECT_FALSE(clock.runUntil([] { return false; }, milliseconds(1)))
        << "with no timer left, it waits only for as long as it is told";

    // A timer of 0 ms is ready work, as at Qt's next pass: time does not move for it.
    chain.start(0);
    clock.listenUntilQuiet();
    EXPECT_EQ(steps, 4);
    EXPECT_EQ(clock.now(), start + 90'000);
}

// A single shot through the seam runs once, in its context, and goes; a context that goes
// first takes it along.
TEST(VirtualTimers, ASingleShotRunsOnceUnlessItsContextGoes) {
    VirtualTime clock;
    int ran = 0;
    QObject kept;
    auto gone = std::make_unique<QObject>();
    singleShot(milliseconds(50), &kept, [&] { ++ran; });
    singleShot(50, gone.get(), [&] { ran += 10; });
    EXPECT_EQ(clock.waiting(), 2U);
    gone.reset();
    EXPECT_EQ(clock.waiting(), 1U);
    clock.advance(milliseconds(49));
    EXPECT_EQ(ran, 0);
    clock.advance(milliseconds(1));
    EXPECT_EQ(ran, 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(kept.findChildren<Timer*>().isEmpty());
}

// A timer of another thread fires on that thread, and the test goes on once it has run.
TEST(VirtualTimers, ATimerOfAnotherThreadFiresThere) {
    VirtualTime clock;
    QThread thread;
    thread.start();
    auto* timer = new Timer;
    timer->setSingleShot(true);
    timer->moveToThread(&thread);
    QThread* firedOn = nullptr;
    QObject::connect(timer, &Timer::timeout, timer, [&] { firedOn = QThread::currentThread(); });
    runOn(timer, [timer] { timer->start(1000); });
    clock.advance(milliseconds(1000));
    EXPECT_EQ(firedOn, &thread);
    runOn(timer, [timer] { delete timer; });
    thread.quit();
    thread.wait();
}

// Without a virtual time a timer is Qt's; one still waiting when the virtual time goes is
// handed to Qt's, and started again later it stays there.
TEST(VirtualTimers, ATimerLeftWaitingGoesBackToQtsTimers) {
    Timer timer;
    timer.setInterval(60'000);
    {
        VirtualTime clock;
        timer.start();
        EXPECT_EQ(clock.waiting(), 1U);
    }
    EXPECT_TRUE(timer.isActive());
    EXPECT_GT(timer.remainingTime(), 59'000);
    timer.stop();
    EXPECT_FALSE(timer.isActive());
    EXPECT_EQ(timer.remainingTime(), -1);
}

} // namespace
} // namespace zarvel
