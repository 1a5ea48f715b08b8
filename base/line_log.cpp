/*
 * Keeps a bounded queue of lines and signals what was added or cleared. Both append overloads and
 * logEvent end in append(Line), which drops old lines and keeps bytes_ equal to the text held.
 */
#include "line_log.h"

namespace zarvel {

// A capacity of 0 becomes 1, since a line just added always stays.
LineLog::LineLog(std::size_t capacity, qsizetype maxBytes, QObject* parent)
    : QObject(parent)
    , capacity_(capacity == 0 ? 1 : capacity)
    , maxBytes_(maxBytes) {}

void LineLog::append(const QByteArray& text, bool escaped) {
    if (!enabled_) {
        return;
    }
    Line line;
    line.text = text;
    line.escaped = escaped;
    append(std::move(line));
}

void LineLog::append(Line line) {
    if (!enabled_) {
        return;
    }
    // The newest line always stays, even one longer than the byte bound.
    const qsizetype size = line.text.size();
    // The size was read before the move below. With capacity 3 and three lines kept, one goes
    // before the fourth comes in.
    while (!lines_.empty() && (lines_.size() >= capacity_ || bytes_ + size > maxBytes_)) {
        bytes_ -= lines_.front().text.size();
        lines_.pop_front();
    }
    lines_.push_back(std::move(line));
    bytes_ += size;
    Q_EMIT appended(lines_.back());
}

void LineLog::clear() {
    lines_.clear();
    bytes_ = 0;
    Q_EMIT cleared();
}

void logEvent(LineLog& log, const QByteArray& event, const QByteArray& user,
              const QByteArray& address, int slot, const QByteArray& text, LogPriority priority) {
    LineLog::Line line;
    line.text = text;
    line.priority = priority;
    line.event = LogEvent{event, user, address, slot};
    log.append(std::move(line));
}

} // namespace zarvel
