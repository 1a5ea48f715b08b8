#include "loopback_client.h"
#include "password_work.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace zarvel {
namespace {

TEST(PooledPasswordWork, RunsAtMostItsWorkersAtOnceAndFinishesOnTheLoopsThread) {
    PooledPasswordWork workers;
    const int limit = PooledPasswordWork::workerCount();
    EXPECT_GE(limit, 1);
    EXPECT_LT(limit, std::max(2, QThread::idealThreadCount()));

    const int jobs = limit + 3;
    QSemaphore release;
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    int finished = 0;
    bool finishedElsewhere = false;
    for (int i = 0; i < jobs; ++i) {
        workers.run(
            [&] {
                const int now = ++running;
                int most = mostAtOnce.load();
                // A failed exchange loads the current value into most, so the loop ends once this
                // count is stored or another job has stored one as high.
                while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
                }
                release.acquire();
                --running;
            },
            [&] {
                finishedElsewhere |= QThread::currentThread() != qApp->thread();
                ++finished;
            });
    }
    // The workers fill up; the rest waits in line, and nothing finishes before its work.
    ASSERT_TRUE(testing::pumpUntil([&] { return running.load() == limit; }));
    // On the wall clock: what could still come is the workers' threads, there is no timer.
    testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(running.load(), limit);
    EXPECT_EQ(finished, 0);

    release.release(jobs);
    ASSERT_TRUE(testing::pumpUntil([&] { return finished == jobs; }));
    EXPECT_EQ(mostAtOnce.load(), limit);
    EXPECT_FALSE(finishedElsewhere);
}

TEST(PooledPasswordWork, WorkNotBegunWhenItGoesIsDroppedAndNeverFinished) {
    QSemaphore release;
    int finished = 0;
    {
        PooledPasswordWork workers;
        for (int i = 0; i < PooledPasswordWork::workerCount() + 2; ++i) {
            workers.run([&] { release.acquire(); }, [&] { ++finished; });
        }
        // Enough permits for every job, given before workers is destroyed, so a job already
        // blocked in acquire can end.
        release.release(PooledPasswordWork::workerCount() + 2);
    }
    // On the wall clock: what could still come is the workers' threads, there is no timer.
    testing::pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(finished, 0);
}

} // namespace
} // namespace zarvel
