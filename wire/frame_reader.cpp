/*
 * Holds server bytes between calls and cuts out the text between each "# " and the next "##".
 */
#include "frame_reader.h"

namespace zarvel {

std::vector<QByteArray> FrameReader::feed(QByteArrayView data) {
    pending_.append(data);
    std::vector<QByteArray> payloads;
    qsizetype taken = 0;
    while (true) {
        const qsizetype start = pending_.indexOf("# ", taken);
        if (start < 0) {
            break;
        }
        const qsizetype end = pending_.indexOf("##", start + 2);
        if (end < 0) {
            break;
        }
        payloads.push_back(pending_.mid(start + 2, end - start - 2));
        taken = end + 2;
    }
    // Bytes ahead of a frame go with it; an unfinished frame stays for the next feed.
    pending_.remove(0, taken);
    return payloads;
}

QByteArray FrameReader::takeRest() {
    return std::exchange(pending_, QByteArray());
}

} // namespace zarvel
