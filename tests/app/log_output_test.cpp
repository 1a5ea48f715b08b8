#include "log_output.h"
#include "loopback_client.h"
#include "signal_watcher.h"
#include "unread_pipe.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace zarvel {
namespace {

using testing::pumpUntil;

using Pipe = testing::UnreadPipe;

TEST(LogOutput, AnUnreadPipeCostsLinesNeverAWaitAndTheLossIsToldOnce) {
    Pipe pipe;
    LogOutput output(pipe.writeEnd());
    std::vector<quint64> told;
    QObject::connect(&output, &LogOutput::caughtUp, [&](quint64 count) {
        told.push_back(count);
        output.write(QByteArray::number(count) + " log lines were dropped\n");
    });
    // 3 MiB of lines against a 64 KiB pipe and a 1 MiB buffer: the writes return at once.
    const QByteArray line = QByteArray(63, 'x') + '\n';
    constexpr int kLines = 3 * 16 * 1024;
    for (int n = 0; n < kLines; ++n) {
        output.write(line);
    }
    EXPECT_LE(output.pending(), LogOutput::kBufferLimit);
    EXPECT_GT(output.dropped(), 0U);
    EXPECT_TRUE(told.empty());

    QByteArray read;
    ASSERT_TRUE(pumpUntil([&] {
        read += pipe.readAvailable();
        return read.endsWith(" log lines were dropped\n");
    }));
    ASSERT_EQ(told.size(), 1U);
    // Every line either came through whole or is counted, never both, never neither.
    const qsizetype notice = read.lastIndexOf('\n', read.size() - 2) + 1;
    EXPECT_EQ(read.mid(notice), QByteArray::number(told[0]) + " log lines were dropped\n");
    const QByteArray lines = read.left(notice);
    EXPECT_EQ(lines.size() % line.size(), 0);
    EXPECT_EQ(lines.count('\n') + static_cast<qsizetype>(told[0]), kLines);
    EXPECT_EQ(lines.count('x'), lines.count('\n') * 63);

    // Caught up: the next line goes straight through, with nothing more to tell.
    output.write(line);
    EXPECT_EQ(pipe.readAvailable(), line);
    EXPECT_EQ(told.size(), 1U);
}

TEST(LogOutput, AReaderThatWentAwayEndsNothing) {
    SignalWatcher::ignoreBrokenPipes(); // as the program does first of all
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    LogOutput output(fds[1]);
    output.write("after the reader left\n"); // EPIPE: the test is still here
    output.write("and again\n");
    EXPECT_EQ(output.pending(), 0);
    ::close(fds[1]);
}

TEST(LogOutput, LeavesTheSharedDescriptorBlocking) {
    Pipe pipe;
    { LogOutput output(pipe.writeEnd()); }
    EXPECT_EQ(::fcntl(pipe.writeEnd(), F_GETFL) & O_NONBLOCK, 0);
}

} // namespace
} // namespace zarvel
