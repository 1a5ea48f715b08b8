/*
 * Wraps a pipe with a non-blocking read end, so a test can drain it at a moment of its choosing.
 */
#include "unread_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zarvel::testing {

UnreadPipe::UnreadPipe() {
    // If this fails, both ends stay -1, which the other methods check for.
    if (::pipe2(fds_, O_CLOEXEC) == 0) {
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    }
}

UnreadPipe::~UnreadPipe() {
    closeReadEnd();
    closeWriteEnd();
}

QByteArray UnreadPipe::readAvailable() {
    QByteArray all;
    char buffer[65536];
    ssize_t got = 0;
    // Stops at an empty pipe (-1) as well as at a closed write end (0).
    while (fds_[0] >= 0 && (got = ::read(fds_[0], buffer, sizeof buffer)) > 0) {
        all.append(buffer, got);
    }
    return all;
}

QByteArray UnreadPipe::readWithin(int ms) {
    // poll() skips a negative descriptor, so after closeReadEnd() this waits the full time.
    pollfd ready{fds_[0], POLLIN, 0};
    ::poll(&ready, 1, ms);
    return readAvailable();
}

void UnreadPipe::closeReadEnd() {
    if (fds_[0] >= 0) {
        ::close(fds_[0]);
        // Makes a second close, such as the destructor's, do nothing.
        fds_[0] = -1;
    }
}

void UnreadPipe::closeWriteEnd() {
    if (fds_[1] >= 0) {
        ::close(fds_[1]);
        fds_[1] = -1;
    }
}

} // namespace zarvel::testing
