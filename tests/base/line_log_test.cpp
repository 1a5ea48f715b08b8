/*
 * Checks the log that keeps recent lines within two bounds, a number of lines and a number of
 * bytes, dropping the oldest first. The tests append past a bound and look at what is left at the
 * front and the back. Where signals matter, a lambda on appended() counts them.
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

TEST(LineLog, SwitchedOffKeepsAndTellsNothing) {
    LineLog log;
    int signalled = 0;
    QObject::connect(&log, &LineLog::appended, [&] { ++signalled; });
    log.append("kept");
    log.setEnabled(false);
    log.append("dropped");
    // logEvent() obeys the same switch as append(). Switching off keeps the lines already there.
    logEvent(log, "leave", "Bo", "203.0.113.5", 7, "dropped too");
    ASSERT_EQ(log.lines().size(), 1U);
    EXPECT_EQ(log.lines().front().text, "kept");
    log.setEnabled(true);
    log.append("kept again");
    EXPECT_EQ(log.lines().size(), 2U);
    EXPECT_EQ(signalled, 2);
}

TEST(LineLog, DefaultBoundIsAFewThousandLines) {
    LineLog log;
    for (std::size_t i = 0; i < LineLog::kDefaultCapacity + 10; ++i) {
        log.append("x");
    }
    EXPECT_EQ(log.lines().size(), LineLog::kDefaultCapacity);
}

TEST(LineLog, KeepsItsBytesBoundDroppingWholeLines) {
    LineLog log(100, 10);
    // Two lines make 8 of 10 bytes; the third would make 12, so "aaaa" goes whole and 8 remain.
    for (const QByteArray& text : {QByteArray("aaaa"), QByteArray("bbbb"), QByteArray("cccc")}) {
        log.append(text);
    }
    ASSERT_EQ(log.lines().size(), 2U);
    EXPECT_EQ(log.lines().front().text, "bbbb");
    EXPECT_EQ(log.bytes(), 8);
    // A line longer than the bound is kept whole, alone.
    log.append(QByteArray(25, 'x'));
    ASSERT_EQ(log.lines().size(), 1U);
    EXPECT_EQ(log.lines().front().text.size(), 25);
    // 25 + 2 bytes exceed 10, so the long line goes and 2 bytes remain.
    log.append("dd");
    EXPECT_EQ(log.lines().size(), 1U);
    EXPECT_EQ(log.bytes(), 2);
    log.clear();
    EXPECT_EQ(log.bytes(), 0);
}

TEST(LineLog, DefaultByteBoundIsFourMebibytes) {
    LineLog log;
    // 128 lines of 32 KiB are exactly 4 MiB, so 72 of the 200 are dropped.
    const QByteArray line(qsizetype{32} * 1024, 'c');
    for (int i = 0; i < 200; ++i) {
        log.append(line);
    }
    EXPECT_LE(log.bytes(), qsizetype{4} * 1024 * 1024);
    EXPECT_EQ(log.lines().size(), 128U);
}

} // namespace
} // namespace zarvel
