/*
 * Finds fields by walking from one space to the next, without splitting the whole payload.
 */
#include "payload_fields.h"

namespace zarvel::fields {

std::optional<QByteArray> field(const QByteArray& payload, int n) {
    if (payload.isEmpty() || n < 0) {
        return std::nullopt;
    }
    qsizetype begin = 0;
    for (int i = 0; i < n; ++i) {
        const qsizetype space = payload.indexOf(' ', begin);
        if (space < 0) {
            return std::nullopt;
        }
        begin = space + 1;
    }
    // With no further space this is the last field and runs to the end; field 2 of "a b " is there
    // but empty.
    const qsizetype end = payload.indexOf(' ', begin);
    return payload.mid(begin, end < 0 ? -1 : end - begin);
}

int count(const QByteArray& payload) {
    return payload.isEmpty() ? 0 : static_cast<int>(payload.count(' ')) + 1;
}

QByteArray textFrom(const QByteArray& payload, int n) {
    if (n < 1 || n > payload.size()) {
        return {};
    }
    return payload.mid(n - 1);
}

} // namespace zarvel::fields
