#pragma once

#include "line_log.h"

#include <QByteArray>
#include <QObject>

#include <chrono>
#include <deque>

class QSocketNotifier;

namespace zarvel {

// Standard output for the log, written without ever blocking the server. Lines the reader is
// not ready for wait in a bounded buffer; when that is full, further lines are dropped and
// counted, and once the buffer has drained, caughtUp tells how many were lost. A regular file
// is written directly, as it never keeps a writer waiting.
//
// Under systemd, when standard output is the journal's stream, useJournal sends each line to
// the journal's own socket instead, as one entry with its priority and fields, under the same
// rules: nothing waits, and what does not fit is counted.
class LogOutput : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kBufferLimit = qsizetype{1024} * 1024;
    static constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

    // fd stays open and keeps its flags: other programs may share it (a terminal, a pipe).
    explicit LogOutput(int fd, QObject* parent = nullptr);
    ~LogOutput() override;
    LogOutput(const LogOutput&) = delete;
    LogOutput& operator=(const LogOutput&) = delete;

    // Whether fd is the stream the journal gave this process (JOURNAL_STREAM names it).
    static bool isJournalStream(int fd);

    // From now on, lines go to the journal's socket at path as entries of the program
    // identifier. False, and lines go on to fd, when that socket cannot be reached.
    bool useJournal(const QByteArray& identifier, const QByteArray& path = kJournalSocket);
    bool toJournal() const { return kind_ == Kind::Journal; }

    // One whole line, its line end included.
    void write(const QByteArray& line);
    // One log line, text being what the console shows of it (no line end): to the journal
    // with the line's priority and fields, elsewhere as text and a line end.
    void write(const LineLog::Line& line, const QByteArray& text);

    // Before the process ends: waits at most limit for a slow reader to take what is left.
    void flush(std::chrono::milliseconds limit);

    qsizetype pending() const;
    quint64 dropped() const { return dropped_; }

Q_SIGNALS:
    // Everything waiting has been written, after count lines were dropped.
    void caughtUp(quint64 count);

private:
    enum class Kind { File, Socket, Stream, Journal };

    // Writes what it can without waiting; false when the output is gone for good.
    bool drain();
    bool drainEntries();
    void caughtUpIfDropped();
    ssize_t writeSome(const char* data, std::size_t size);
    void watch(bool on);
    int outputFd() const;

    int fd_;
    int ownFd_ = -1; // a descriptor of our own, non-blocking, on the same pipe or terminal
    int journalFd_ = -1;
    Kind kind_ = Kind::File;
    bool broken_ = false;
    QByteArray buffer_;
    qsizetype sent_ = 0;
    QByteArray identifier_;
    std::deque<QByteArray> entries_; // the journal's datagrams that wait
    qsizetype entryBytes_ = 0;
    quint64 dropped_ = 0;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace zarvel
