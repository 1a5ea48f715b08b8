#pragma once

#include <QByteArray>
#include <QObject>

#include <deque>

namespace zarvel {

// How much a log line matters, in syslog's numbers, which the journal keeps with each line.
enum class LogPriority : quint8 { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// What a line about one user's stay is about, for a log that keeps fields beside the text (the
// journal): the kind of event ("leave", "kick", "ban", ...), the user's name, the address and
// the slot. An empty event means a plain line.
struct LogEvent {
    QByteArray event;
    QByteArray user;
    QByteArray address;
    int slot = 0;
};

// A list of recent text lines (the operator log, the packet viewer, the bot log). It keeps at
// most its capacity of lines and of bytes, dropping the oldest lines whole, so a long-running
// server does not grow without bound however long its lines are. A view that mirrors the
// log drops its first lines until it holds as many as lines(). A log that nobody reads (the
// packet viewer of a server with no window and no trace) is switched off: it keeps nothing
// and tells nobody, and its writers may skip making the lines.
class LineLog : public QObject {
    Q_OBJECT
public:
    struct Line {
        QByteArray text;
        bool escaped = false; // the text has already had its control characters escaped
        LogPriority priority = LogPriority::Info;
        LogEvent event;
    };

    static constexpr std::size_t kDefaultCapacity = 5000;
    static constexpr qsizetype kDefaultMaxBytes = qsizetype{4} * 1024 * 1024;

    explicit LineLog(std::size_t capacity = kDefaultCapacity, qsizetype maxBytes = kDefaultMaxBytes,
                     QObject* parent = nullptr);

    void append(const QByteArray& text, bool escaped = false);
    void append(Line line);
    void clear();

    // On at first. Off, append does nothing; the lines already kept stay.
    void setEnabled(bool enabled) { enabled_ = enabled; }
    bool isEnabled() const { return enabled_; }

    const std::deque<Line>& lines() const { return lines_; }
    std::size_t capacity() const { return capacity_; }
    // The bytes of text the lines hold together.
    qsizetype bytes() const { return bytes_; }

Q_SIGNALS:
    void appended(const zarvel::LineLog::Line& line);
    void cleared();

private:
    std::size_t capacity_;
    qsizetype maxBytes_;
    qsizetype bytes_ = 0;
    std::deque<Line> lines_;
    bool enabled_ = true;
};

// One line about a user's stay (who left, was kicked, banned, ...), with its fields: for
// instance logEvent(log, "kick", "Bo", "203.0.113.5", 7,
// "Bo on slot 7 from 203.0.113.5 was kicked by control (spam)").
void logEvent(LineLog& log, const QByteArray& event, const QByteArray& user,
              const QByteArray& address, int slot, const QByteArray& text,
              LogPriority priority = LogPriority::Notice);

} // namespace zarvel
