/*
 * Queues log output and hands it to the descriptor as fast as that takes it. A write appends to a
 * queue and calls drain at once; if the output would block, the notifier is switched on and calls
 * drain again when there is room. Streams and sockets share a byte buffer with an offset, while
 * the journal has a queue of whole datagrams, and kind_ decides which is used. After a lasting
 * error broken_ is set and later writes do nothing.
 */
#include "log_output.h"

#include "journal_entry.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zarvel {

LogOutput::LogOutput(int fd, QObject* parent)
    : QObject(parent)
    , fd_(fd) {
    struct stat info = {};
    // kind_ stays File and no notifier is made, so writes go straight to fd.
    if (::fstat(fd, &info) != 0 || S_ISREG(info.st_mode)) {
        return;
    }
    if (S_ISSOCK(info.st_mode)) {
        kind_ = Kind::Socket; // the journal: every send says itself that it must not wait
    } else {
        // A pipe or a terminal: O_NONBLOCK on the descriptor we were given would change it for
        // every process that shares it (the shell of the terminal, say). A descriptor opened
        // afresh on the same object is ours alone.
        const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd);
        ownFd_ = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (ownFd_ < 0) {
            return; // written as before, blocking
        }
        kind_ = Kind::Stream;
    }
    notifier_ = new QSocketNotifier(outputFd(), QSocketNotifier::Write, this);
    // An idle output is writable nearly all the time, so the notifier is on only while something
    // waits; otherwise it would keep the event loop busy.
    notifier_->setEnabled(false);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
}

LogOutput::~LogOutput() {
    if (ownFd_ >= 0) {
        ::close(ownFd_);
    }
    if (journalFd_ >= 0) {
        ::close(journalFd_);
    }
}

bool LogOutput::isJournalStream(int fd) {
    // systemd sets JOURNAL_STREAM to "device:inode" of the stream it connected.
    const char* named = std::getenv("JOURNAL_STREAM");
    struct stat info = {};
    if (named == nullptr || ::fstat(fd, &info) != 0) {
        return false;
    }
    // With JOURNAL_STREAM at '9:4711', only a descriptor on device 9, inode 4711 matches. A
    // process that inherits the variable but has its output redirected gets false.
    const QByteArray expected = QByteArray::number(static_cast<quint64>(info.st_dev)) + ':' +
                                QByteArray::number(static_cast<quint64>(info.st_ino));
    return expected == named;
}

bool LogOutput::useJournal(const QByteArray& identifier, const QByteArray& path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, which leaves room for the closing zero byte.
    if (path.size() >= static_cast<qsizetype>(sizeof address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // Room for a burst of entries in the kernel before any waits here.
    const int sendBuffer = 8 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    // Until here a failure leaves the object as it was. The drain has to come before kind_
    // changes, as kind_ selects the queue it works on.
    drain();
    journalFd_ = fd;
    identifier_ = identifier;
    kind_ = Kind::Journal;
    // The old notifier, if there is one, watches the former descriptor.
    delete notifier_;
    notifier_ = new QSocketNotifier(journalFd_, QSocketNotifier::Write, this);
    notifier_->setEnabled(false);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
    return true;
}

int LogOutput::outputFd() const {
    switch (kind_) {
    case Kind::Journal:
        return journalFd_;
    case Kind::Stream:
        return ownFd_;
    case Kind::File:
    case Kind::Socket:
        break;
    }
    return fd_;
}

// Bytes not yet handed over: with 500 in buffer_ and sent_ at 200, 300 are pending.
qsizetype LogOutput::pending() const {
    return kind_ == Kind::Journal ? entryBytes_ : buffer_.size() - sent_;
}

ssize_t LogOutput::writeSome(const char* data, std::size_t size) {
    switch (kind_) {
    case Kind::Socket:
        // The flags apply to this call alone, so the shared descriptor keeps its own. MSG_NOSIGNAL
        // gives EPIPE in place of a signal.
        return ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Kind::Stream:
        return ::write(ownFd_, data, size);
    case Kind::File:
    case Kind::Journal:
        break;
    }
    return ::write(fd_, data, size);
}

void LogOutput::write(const QByteArray& line) {
    if (kind_ == Kind::Journal) {
        LineLog::Line plain;
        // The line end is cut off because a line break in the value would force the
        // length-prefixed form.
        write(plain, line.endsWith('\n') ? line.chopped(1) : line);
        return;
    }
    if (broken_) {
        return;
    }
    // A line is taken whole or dropped whole. With 1048500 bytes pending, 76 more just fit the
    // limit of 1048576, and 100 more are dropped and counted.
    if (pending() + line.size() > kBufferLimit) {
        ++dropped_;
        return;
    }
    if (sent_ > 0 && sent_ == buffer_.size()) {
        buffer_.clear();
        sent_ = 0;
    }
    buffer_.append(line);
    drain();
}

void LogOutput::write(const LineLog::Line& line, const QByteArray& text) {
    if (kind_ != Kind::Journal) {
        write(text + '\n');
        return;
    }
    if (broken_) {
        return;
    }
    QByteArray entry = journalEntry(identifier_, line, text);
    if (entryBytes_ + entry.size() > kBufferLimit) {
        ++dropped_;
        return;
    }
    entryBytes_ += entry.size();
    entries_.push_back(std::move(entry));
    drain();
}

bool LogOutput::drain() {
    if (kind_ == Kind::Journal) {
        return drainEntries();
    }
    while (sent_ < buffer_.size()) {
        const ssize_t done = writeSome(buffer_.constData() + sent_,
                                       static_cast<std::size_t>(buffer_.size() - sent_));
        if (done > 0) {
            // A write may take only a part: of 300 bytes it takes 200, and the next round offers
            // the other 100.
            sent_ += done;
            continue;
        }
        if (done < 0 && errno == EINTR) {
            continue;
        }
        // A File has no notifier to resume it, so the same error counts as lasting there.
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && kind_ != Kind::File) {
            watch(true);
            return true;
        }
        // The reader is gone (EPIPE) or the output refuses (a full disk): nothing more is
        // written, and the server runs on.
        broken_ = true;
        buffer_.clear();
        sent_ = 0;
        watch(false);
        return false;
    }
    buffer_.clear();
    sent_ = 0;
    watch(false);
    caughtUpIfDropped();
    return true;
}

bool LogOutput::drainEntries() {
    while (!entries_.empty()) {
        const QByteArray& entry = entries_.front();
        const ssize_t done = ::send(journalFd_, entry.constData(),
                                    static_cast<std::size_t>(entry.size()), MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watch(true);
            return true;
        }
        // A datagram goes out whole or not at all, so no offset is kept. One that is too large is
        // counted and then removed below like a sent one, or it would block the queue for good.
        if (done < 0 && errno == EMSGSIZE) {
            ++dropped_; // larger than any datagram the socket takes
        } else if (done < 0) {
            // The journal is gone: nothing more is written, and the server runs on.
            broken_ = true;
            entries_.clear();
            entryBytes_ = 0;
            watch(false);
            return false;
        }
        entryBytes_ -= entry.size();
        entries_.pop_front();
    }
    watch(false);
    caughtUpIfDropped();
    return true;
}

void LogOutput::caughtUpIfDropped() {
    if (dropped_ > 0) {
        // The count is reset before the signal, as a slot may write a line and so come back here
        // through drain; it then finds 0 and does not signal again.
        const quint64 count = std::exchange(dropped_, 0);
        Q_EMIT caughtUp(count);
    }
}

void LogOutput::watch(bool on) {
    // A File has no notifier, so the pointer may be null.
    if (notifier_ != nullptr && notifier_->isEnabled() != on) {
        notifier_->setEnabled(on);
    }
}

void LogOutput::flush(std::chrono::milliseconds limit) {
    const int wanted = outputFd();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!broken_ && pending() > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        pollfd ready{wanted, POLLOUT, 0};
        // A timeout and a failed poll, a signal's interruption included, both end the wait with
        // the rest unwritten. A hang-up counts as ready; drain then meets the error and sets
        // broken_, which ends the loop.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return;
        }
        drain();
    }
}

} // namespace zarvel
