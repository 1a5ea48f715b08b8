/*
 * Builds and edits status texts made of a head, a slash and a tail.
 */
#include "avatar_status.h"

namespace zarvel::status {

// For name "ann", x 5, y -3 and direction 2 this gives "ann 5,-3,0,2,2", without the slash.
QByteArray head(const QByteArray& name, std::int16_t x, std::int16_t y, std::int16_t direction) {
    QByteArray text;
    text.reserve(name.size() + 24);
    text.append(name)
        .append(' ')
        .append(QByteArray::number(x))
        .append(',')
        .append(QByteArray::number(y))
        .append(",0,")
        .append(QByteArray::number(direction))
        .append(',')
        .append(QByteArray::number(direction));
    return text;
}

// A text without a slash is returned whole, as if it were all tail, whereas tailContains finds
// nothing in such a text.
QByteArray tailOf(const QByteArray& status) {
    const qsizetype slash = status.indexOf('/');
    return slash < 0 ? status : status.mid(slash + 1);
}

QByteArray rebuilt(const QByteArray& name, std::int16_t x, std::int16_t y, std::int16_t direction,
                   const QByteArray& tail) {
    return head(name, x, y, direction) + '/' + tail;
}

QByteArray parked(const QByteArray& name) {
    return head(name, 250, 250, 1) + '/';
}

// A result of exactly kMaxLength bytes is accepted; a longer one leaves status unchanged and
// returns false.
bool appendMark(QByteArray& status, QByteArrayView mark) {
    if (status.size() + mark.size() > kMaxLength) {
        return false;
    }
    status.append(mark);
    return true;
}

// This searches the whole text, head included.
void removeAll(QByteArray& status, QByteArrayView what) {
    status.replace(what, QByteArrayView());
}

bool tailContains(const QByteArray& status, QByteArrayView needle) {
    const qsizetype slash = status.indexOf('/');
    if (slash < 0) {
        return false;
    }
    return QByteArrayView(status).sliced(slash + 1).contains(needle);
}

} // namespace zarvel::status
