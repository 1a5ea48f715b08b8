#pragma once

#include <QByteArray>
#include <QObject>

#include <chrono>

class QSocketNotifier;

namespace zarvel {

// Standard output for the log, written without ever blocking the server. Lines the reader is
// not ready for wait in a bounded buffer; when that is full, further lines are dropped and
// counted, and once the buffer has drained, caughtUp tells how many were lost. A regular file
// is written directly, as it never keeps a writer waiting.
class LogOutput : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kBufferLimit = qsizetype{1024} * 1024;

    // fd stays open and keeps its flags: other programs may share it (a terminal, a pipe).
    explicit LogOutput(int fd, QObject* parent = nullptr);
    ~LogOutput() override;
    LogOutput(const LogOutput&) = delete;
    LogOutput& operator=(const LogOutput&) = delete;

    // One whole line, its line end included.
    void write(const QByteArray& line);

    // Before the process ends: waits at most limit for a slow reader to take what is left.
    void flush(std::chrono::milliseconds limit);

    qsizetype pending() const { return buffer_.size() - sent_; }
    quint64 dropped() const { return dropped_; }

Q_SIGNALS:
    // Everything waiting has been written, after count lines were dropped.
    void caughtUp(quint64 count);

private:
    enum class Kind { File, Socket, Stream };

    // Writes what it can without waiting; false when the output is gone for good.
    bool drain();
    ssize_t writeSome(const char* data, std::size_t size);
    void watch(bool on);

    int fd_;
    int ownFd_ = -1; // a descriptor of our own, non-blocking, on the same pipe or terminal
    Kind kind_ = Kind::File;
    bool broken_ = false;
    QByteArray buffer_;
    qsizetype sent_ = 0;
    quint64 dropped_ = 0;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace zarvel
