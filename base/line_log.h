#pragma once

#include <QByteArray>
#include <QObject>

#include <deque>

namespace zarvel {

// A list of recent text lines (the operator log, the packet viewer, the bot log). It keeps at
// most its capacity, dropping the oldest, so a long-running server does not grow without bound.
class LineLog : public QObject {
    Q_OBJECT
public:
    struct Line {
        QByteArray text;
        bool escaped = false; // the text has already had its control characters escaped
    };

    static constexpr std::size_t kDefaultCapacity = 5000;

    explicit LineLog(std::size_t capacity = kDefaultCapacity, QObject* parent = nullptr);

    void append(const QByteArray& text, bool escaped = false);
    void clear();

    const std::deque<Line>& lines() const { return lines_; }
    std::size_t capacity() const { return capacity_; }

Q_SIGNALS:
    void appended(const zarvel::LineLog::Line& line);
    void cleared();

private:
    std::size_t capacity_;
    std::deque<Line> lines_;
};

} // namespace zarvel
