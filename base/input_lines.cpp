/*
 * Gathers bytes in pending_ over several reads and gives out a line once its LF is there. A CR and
 * LF that come in separate reads are still joined before the CR is looked for.
 */
#include "input_lines.h"

#include <unistd.h>

#include <utility>

namespace zarvel {
namespace {

QByteArray withoutCr(QByteArray line) {
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    return line;
}

} // namespace

std::vector<QByteArray> InputLines::read() {
    std::vector<QByteArray> lines;
    if (atEnd_) {
        return lines;
    }
    char buffer[4096];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got <= 0) {
        atEnd_ = true;
        if (!pending_.isEmpty()) {
            // The exchange empties pending_, so the unfinished line is given once.
            lines.push_back(withoutCr(std::exchange(pending_, QByteArray())));
        }
        return lines;
    }
    pending_.append(buffer, got);
    qsizetype newline = 0;
    while ((newline = pending_.indexOf('\n')) >= 0) {
        lines.push_back(withoutCr(pending_.left(newline)));
        pending_.remove(0, newline + 1);
    }
    return lines;
}

} // namespace zarvel
