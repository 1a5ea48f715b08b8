/*
 * Sends a line with its break in a single fwrite and flushes at once, so nothing waits in the
 * stream's buffer.
 */
#include "write_line.h"

#include <QByteArray>

namespace zarvel {

void writeLine(std::FILE* stream, QByteArrayView bytes) {
    const QByteArray line = bytes.toByteArray() + '\n';
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stream);
    std::fflush(stream);
}

void writeLine(std::FILE* stream, const QString& text) {
    writeLine(stream, QByteArrayView(text.toLocal8Bit()));
}

} // namespace zarvel
