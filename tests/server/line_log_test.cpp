/*
 * Fills a bounded line log past its capacity and checks that the oldest lines go first while each
 * append is still signalled.
 */
#include "line_log.h"

#include <gtest/gtest.h>

namespace zarvel {
namespace {

TEST(LineLog, KeepsTheMostRecentLinesOnly) {
    LineLog log(3);
    int signalled = 0;
    QObject::connect(&log, &LineLog::appended, [&] { ++signalled; });
    for (int i = 1; i <= 5; ++i) {
        log.append("line " + QByteArray::number(i));
    }
    ASSERT_EQ(log.lines().size(), 3U);
    EXPECT_EQ(log.lines().front().text, "line 3");
    EXPECT_EQ(log.lines().back().text, "line 5");
    EXPECT_EQ(signalled, 5);
    log.clear();
    EXPECT_TRUE(log.lines().empty());
}

TEST(LineLog, DefaultBoundIsAFewThousandLines) {
    LineLog log;
    for (std::size_t i = 0; i < LineLog::kDefaultCapacity + 10; ++i) {
        log.append("x");
    }
    EXPECT_EQ(log.lines().size(), LineLog::kDefaultCapacity);
}

} // namespace
} // namespace zarvel
