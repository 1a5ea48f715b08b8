#include "line_log.h"

namespace zarvel {

LineLog::LineLog(std::size_t capacity, QObject* parent)
    : QObject(parent)
    , capacity_(capacity == 0 ? 1 : capacity) {}

void LineLog::append(const QByteArray& text, bool escaped) {
    if (lines_.size() >= capacity_) {
        lines_.pop_front();
    }
    lines_.push_back(Line{text, escaped});
    Q_EMIT appended(lines_.back());
}

void LineLog::clear() {
    lines_.clear();
    Q_EMIT cleared();
}

} // namespace zarvel
