#include "stream_framer.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using zarvel::StreamFramer;

namespace {

// Cuts a stream into packets, handing the framer either only what it wants (as the connection
// reads a socket) or all that is left (as one arrival of everything).
std::vector<QByteArray> cut(QByteArrayView stream, bool asRead, bool& discarded) {
    StreamFramer framer;
    std::vector<QByteArray> packets;
    while (!stream.isEmpty()) {
        const qsizetype offered = asRead ? std::min(framer.wanted(), stream.size()) : stream.size();
        qsizetype used = 0;
        const StreamFramer::Outcome outcome = framer.feed(stream.first(offered), used);
        if (used < 1 || used > offered) {
            std::abort();
        }
        stream = stream.sliced(used);
        if (outcome == StreamFramer::Outcome::Packet) {
            packets.push_back(framer.takePacket());
        }
        discarded = discarded || outcome == StreamFramer::Outcome::Discarded;
    }
    return packets;
}

} // namespace

// However the bytes are handed over, a stream without a bad length field gives the same packets.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView stream(data, static_cast<qsizetype>(size));
    bool discarded = false;
    const std::vector<QByteArray> read = cut(stream, true, discarded);
    if (!discarded && read != cut(stream, false, discarded)) {
        std::abort();
    }
    return 0;
}
