#pragma once

#include <QByteArray>

#include <utility>

namespace zarvel {

// What one connection has been given to send in this turn of the event loop, in the order it
// was given, to be written in one go. A lone frame is kept as it is, shared with every other
// receiver of the same packet; more are joined.
class GatheredBytes {
public:
    // Beyond this much, what has gathered is written at once rather than at the end of the turn:
    // a connection's own buffer stays small, and the kernel takes its share as early as it would
    // without gathering.
    static constexpr qsizetype kWriteAt = qsizetype{64} * 1024;

    // Adds bytes after those gathered; true when enough has gathered to be written now.
    bool add(const QByteArray& bytes) {
        if (bytes_.isEmpty()) {
            bytes_ = bytes;
        } else {
            bytes_.append(bytes);
        }
        return bytes_.size() >= kWriteAt;
    }
    qsizetype size() const { return bytes_.size(); }
    bool isEmpty() const { return bytes_.isEmpty(); }
    QByteArray take() { return std::exchange(bytes_, {}); }

private:
    QByteArray bytes_;
};

} // namespace zarvel
