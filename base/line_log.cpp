#include "line_log.h"

namespace zarvel {

LineLog::LineLog(std::size_t capacity, qsizetype maxBytes, QObject* parent)
    : QObject(parent)
    , capacity_(capacity == 0 ? 1 : capacity)
    , maxBytes_(maxBytes) {}

void LineLog::append(const QByteArray& text, bool escaped) {
    // The newest line always stays, even one longer than the byte bound.
    while (!lines_.empty() && (lines_.size() >= capacity_ || bytes_ + text.size() > maxBytes_)) {
        bytes_ -= lines_.front().text.size();
        lines_.pop_front();
    }
    lines_.push_back(Line{text, escaped});
    bytes_ += text.size();
    Q_EMIT appended(lines_.back());
}

void LineLog::clear() {
    lines_.clear();
    bytes_ = 0;
    Q_EMIT cleared();
}

} // namespace zarvel
