#include "log_output.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarvel {

LogOutput::LogOutput(int fd, QObject* parent)
    : QObject(parent)
    , fd_(fd) {
    struct stat info = {};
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
    notifier_ = new QSocketNotifier(ownFd_ >= 0 ? ownFd_ : fd_, QSocketNotifier::Write, this);
    notifier_->setEnabled(false);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
}

LogOutput::~LogOutput() {
    if (ownFd_ >= 0) {
        ::close(ownFd_);
    }
}

ssize_t LogOutput::writeSome(const char* data, std::size_t size) {
    switch (kind_) {
    case Kind::Socket:
        return ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Kind::Stream:
        return ::write(ownFd_, data, size);
    case Kind::File:
        break;
    }
    return ::write(fd_, data, size);
}

void LogOutput::write(const QByteArray& line) {
    if (broken_) {
        return;
    }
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

bool LogOutput::drain() {
    while (sent_ < buffer_.size()) {
        const ssize_t done = writeSome(buffer_.constData() + sent_,
                                       static_cast<std::size_t>(buffer_.size() - sent_));
        if (done > 0) {
            sent_ += done;
            continue;
        }
        if (done < 0 && errno == EINTR) {
            continue;
        }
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
    if (dropped_ > 0) {
        const quint64 count = std::exchange(dropped_, 0);
        Q_EMIT caughtUp(count);
    }
    return true;
}

void LogOutput::watch(bool on) {
    if (notifier_ != nullptr && notifier_->isEnabled() != on) {
        notifier_->setEnabled(on);
    }
}

void LogOutput::flush(std::chrono::milliseconds limit) {
    const int wanted = kind_ == Kind::Stream ? ownFd_ : fd_;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!broken_ && pending() > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        pollfd ready{wanted, POLLOUT, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return;
        }
        drain();
    }
}

} // namespace zarvel
