#pragma once

#include <QByteArray>

namespace zarvel::testing {

// A pipe whose read end the test reads only when it chooses to, and then without waiting: a
// program's output that nobody reads, or reads late.
class UnreadPipe {
public:
    UnreadPipe();
    ~UnreadPipe();
    UnreadPipe(const UnreadPipe&) = delete;
    UnreadPipe& operator=(const UnreadPipe&) = delete;

    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }

    // Everything in the pipe now.
    QByteArray readAvailable();
    // Waits at most ms for something to read, then reads everything there is.
    QByteArray readWithin(int ms);

    // The reader goes away: every later write meets a broken pipe.
    void closeReadEnd();
    void closeWriteEnd();

private:
    int fds_[2] = {-1, -1};
};

} // namespace zarvel::testing
