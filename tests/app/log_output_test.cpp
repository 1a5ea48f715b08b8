/*
 * Drives LogOutput through its two routes, a plain descriptor and the journal's datagram socket,
 * and checks what a slow, missing or closed reader does to it. Lines that cannot go out at once
 * wait in a bounded buffer, and lines beyond that are counted as dropped. Once the reader has
 * caught up, the caughtUp signal reports the count, and the tests add it to what was received to
 * prove that no line is lost unseen. Other tests cover how the journal's stream is recognised
 * through the environment and the exact bytes of an entry.
 */
#include "datagram_sink.h"
#include "log_output.h"
#include "loopback_client.h"
#include "signal_watcher.h"
#include "text_escape.h"
#include "unread_pipe.h"

#include <QByteArray>
#include <QtEndian>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
        // The notice goes through the same output as the lines, so it arrives behind those still
        // buffered when the count is reported.
        output.write(QByteArray::number(count) + " log lines were dropped\n");
    });
    // 3 MiB of lines against a 64 KiB pipe and a 1 MiB buffer: the writes return at once.
    const QByteArray line = QByteArray(63, 'x') + '\n';
    // 3 * 16 * 1024 is 49152 lines of 64 bytes, which makes the 3 MiB.
    constexpr int kLines = 3 * 16 * 1024;
    for (int n = 0; n < kLines; ++n) {
        output.write(line);
    }
    EXPECT_LE(output.pending(), LogOutput::kBufferLimit);
    EXPECT_GT(output.dropped(), 0U);
    // Nothing has read the pipe yet, so the loss is counted but not reported.
    EXPECT_TRUE(told.empty());

    QByteArray read;
    // The condition does the reading itself: each pass empties the pipe, which makes room for more
    // of the buffer.
    ASSERT_TRUE(pumpUntil([&] {
        read += pipe.readAvailable();
        return read.endsWith(" log lines were dropped\n");
    }));
    ASSERT_EQ(told.size(), 1U);
    // Every line either came through whole or is counted, never both, never neither.
    const qsizetype notice = read.lastIndexOf('\n', read.size() - 2) + 1;
    // The search starts at size - 2 to step over the final line feed, so it finds the end of the
    // line before the notice. With "x\n5 log lines were dropped\n" it finds index 1, and the
    // notice starts at 2.
    EXPECT_EQ(read.mid(notice), QByteArray::number(told[0]) + " log lines were dropped\n");
    const QByteArray lines = read.left(notice);
    // A line cut off halfway would leave a remainder here, and two torn lines run together would
    // upset the count of 63 x for each line feed below.
    EXPECT_EQ(lines.size() % line.size(), 0);
    EXPECT_EQ(lines.count('\n') + static_cast<qsizetype>(told[0]), kLines);
    EXPECT_EQ(lines.count('x'), lines.count('\n') * 63);

    // Caught up: the next line goes straight through, with nothing more to tell.
    output.write(line);
    // Read without pumping events first: with an empty buffer, write() itself has to put the line
    // into the pipe.
    EXPECT_EQ(pipe.readAvailable(), line);
    EXPECT_EQ(told.size(), 1U);
}

TEST(LogOutput, AReaderThatWentAwayEndsNothing) {
    // The default action of SIGPIPE would end the whole test process at the first write below.
    SignalWatcher::ignoreBrokenPipes(); // as the program does first of all
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    LogOutput output(fds[1]);
    output.write("after the reader left\n"); // EPIPE: the test is still here
    output.write("and again\n");
    // Lines that failed for want of a reader are not kept for another try.
    EXPECT_EQ(output.pending(), 0);
    ::close(fds[1]);
}

TEST(LogOutput, LeavesTheSharedDescriptorBlocking) {
    Pipe pipe;
    { LogOutput output(pipe.writeEnd()); }
    // The flag belongs to the open file description, which other processes may share. A closed
    // descriptor would fail here too, since fcntl then returns -1, with every bit set.
    EXPECT_EQ(::fcntl(pipe.writeEnd(), F_GETFL) & O_NONBLOCK, 0);
}

// systemd's way of telling a service that its standard output is the journal: JOURNAL_STREAM
// holds the stream's device and inode.
class JournalStream {
public:
    // A socket pair stands in for the journal's stream, and the variable is built from its own
    // numbers in decimal, as device:inode.
    JournalStream() {
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
        struct stat info = {};
        ::fstat(fds_[0], &info);
        qputenv("JOURNAL_STREAM", QByteArray::number(static_cast<quint64>(info.st_dev)) + ':' +
                                      QByteArray::number(static_cast<quint64>(info.st_ino)));
    }
    ~JournalStream() {
        qunsetenv("JOURNAL_STREAM");
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // A copy would close the same two descriptors a second time.
    JournalStream(const JournalStream&) = delete;
    JournalStream& operator=(const JournalStream&) = delete;
    int fd() const { return fds_[0]; }

private:
    int fds_[2] = {-1, -1};
};

TEST(LogOutput, KnowsTheJournalsStreamByItsDeviceAndInode) {
    Pipe pipe;
    {
        const JournalStream journal;
        EXPECT_TRUE(LogOutput::isJournalStream(journal.fd()));
        EXPECT_FALSE(LogOutput::isJournalStream(pipe.writeEnd())) << "output sent elsewhere";
        // Well formed but naming another file, then a value without a colon: both have to count as
        // no match. The variable changes between calls, so its value must be looked up anew.
        qputenv("JOURNAL_STREAM", "1:2");
        EXPECT_FALSE(LogOutput::isJournalStream(journal.fd()));
        qputenv("JOURNAL_STREAM", "rubbish");
        EXPECT_FALSE(LogOutput::isJournalStream(journal.fd()));
    }
    EXPECT_FALSE(LogOutput::isJournalStream(pipe.writeEnd())) << "no JOURNAL_STREAM at all";
}

// The journal's form for a value with line breaks: name, line feed, length as eight little-endian
// bytes, value, line feed. For "state: started\nport: 91" the length is 23, so the first length
// byte is 0x17 and the other seven are zero. Those zeros are why the array is passed with its
// size.
QByteArray binaryField(const QByteArray& name, const QByteArray& value) {
    char size[8];
    qToLittleEndian(static_cast<quint64>(value.size()), size);
    return name + '\n' + QByteArray(size, sizeof size) + value + '\n';
}

TEST(LogOutput, EachLineIsAJournalEntryWithItsPriorityAndFields) {
    testing::DatagramSink journal;
    ASSERT_TRUE(journal.bound());
    Pipe pipe;
    LogOutput output(pipe.writeEnd());
    ASSERT_TRUE(output.useJournal("zarvel-serverd", journal.path()));
    EXPECT_TRUE(output.toJournal());
    LineLog log;
    // Text already marked as escaped passes as it is; escaping it again would alter its
    // backslashes.
    QObject::connect(&log, &LineLog::appended, [&](const LineLog::Line& line) {
        output.write(line, line.escaped ? line.text : escapeControl(line.text));
    });
    const QByteArray head = "SYSLOG_IDENTIFIER=zarvel-serverd\n";

    log.append("Listening on port 91");
    EXPECT_EQ(journal.take(), "PRIORITY=6\n" + head + "MESSAGE=Listening on port 91\n");
    // The world's Latin-1 as UTF-8, control bytes as the console shows them.
    logEvent(log, "kick", "J\xe4rvi\x7f", "203.0.113.5", 7, "Kicked J\xe4rvi\x7f by control");
    // The byte E4 becomes the two bytes C3 A4, while 7F becomes the four visible characters \x7F,
    // in the message and the user field alike.
    EXPECT_EQ(journal.take(), "PRIORITY=5\n" + head +
                                  "MESSAGE=Kicked J\xc3\xa4rvi\\x7F by control\n"
                                  "ZARVEL_EVENT=kick\nZARVEL_USER=J\xc3\xa4rvi\\x7F\n"
                                  "ZARVEL_ADDRESS=203.0.113.5\nZARVEL_SLOT=7\n");
    logEvent(log, "leave", "", "", 0, "A connection closed", LogPriority::Info);
    // An empty user, an empty address and slot 0 leave their fields out instead of sending them
    // empty.
    EXPECT_EQ(journal.take(),
              "PRIORITY=6\n" + head + "MESSAGE=A connection closed\nZARVEL_EVENT=leave\n");
    // An answer of several lines is one entry, in the protocol's form for line breaks.
    output.write("state: started\nport: 91\n");
    EXPECT_EQ(journal.take(),
              "PRIORITY=6\n" + head + binaryField("MESSAGE", "state: started\nport: 91"));
    EXPECT_EQ(pipe.readAvailable(), "") << "nothing goes to the stream besides";
}

TEST(LogOutput, AJournalThatDoesNotReadCostsEntriesNeverAWait) {
    testing::DatagramSink journal;
    ASSERT_TRUE(journal.bound());
    Pipe pipe;
    LogOutput output(pipe.writeEnd());
    ASSERT_TRUE(output.useJournal("zarvel-serverd", journal.path()));
    quint64 told = 0;
    QObject::connect(&output, &LogOutput::caughtUp, [&](quint64 count) { told = count; });
    // 4 MiB of entries against the kernel's queue and a 1 MiB buffer: each write returns at
    // once.
    constexpr int kEntries = 4096;
    LineLog::Line line;
    for (int n = 0; n < kEntries; ++n) {
        output.write(line, QByteArray(1000, 'x'));
    }
    EXPECT_LE(output.pending(), LogOutput::kBufferLimit);
    EXPECT_GT(output.dropped(), 0U);

    int received = 0;
    // The queue is drained before pending() is looked at, so when the condition holds, nothing
    // sent is still waiting to be counted.
    ASSERT_TRUE(pumpUntil([&] {
        while (journal.take(std::chrono::milliseconds(0))) {
            ++received;
        }
        return told > 0 && output.pending() == 0;
    }));
    // told holds the last report, not a sum, so a loss reported in two parts would fail here.
    EXPECT_EQ(static_cast<quint64>(received) + told, static_cast<quint64>(kEntries));
}

TEST(LogOutput, AJournalThatWentAwayEndsNothing) {
    Pipe pipe;
    LogOutput output(pipe.writeEnd());
    {
        testing::DatagramSink journal;
        ASSERT_TRUE(output.useJournal("zarvel-serverd", journal.path()));
    }
    // The sink is gone by now, so these sends find no receiver; the entries must not pile up in
    // the buffer.
    output.write("after the journal left\n");
    output.write("and again\n");
    EXPECT_EQ(output.pending(), 0);
    // With no socket at the path, useJournal reports failure to its caller.
    EXPECT_FALSE(LogOutput(pipe.writeEnd()).useJournal("x", "/nonexistent/journal/socket"));
}

} // namespace
} // namespace zarvel
