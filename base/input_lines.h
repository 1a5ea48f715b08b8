#pragma once

#include <QByteArray>

#include <vector>

namespace zarvel {

// Lines typed at a program, read from a file descriptor as they come: a line ends at LF, a CR
// just before the LF is dropped, and at the end of the input an unfinished last line counts as
// a line too. The bytes stay as they are, one byte per character.
class InputLines {
public:
    explicit InputLines(int fd = -1)
        : fd_(fd) {}

    // Reads once what the descriptor has (call it when it is readable) and gives the lines
    // this completes. At the end of the input, or on an error, the unfinished line comes too,
    // and atEnd() holds from then on.
    std::vector<QByteArray> read();
    bool atEnd() const { return atEnd_; }

private:
    int fd_;
    QByteArray pending_;
    bool atEnd_ = false;
};

} // namespace zarvel
