#include "websocket_reader.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using zarvel::websocket::MessageReader;

namespace {

// What a server reads from a client's stream, handed the reader either as much as it wants (as
// a connection reads its socket) or everything that is left.
std::vector<std::string> read(QByteArrayView stream, bool asWanted) {
    MessageReader reader(1024);
    std::vector<std::string> seen;
    while (!stream.isEmpty()) {
        const qsizetype offered =
            asWanted ? std::min(reader.wanted(), stream.size()) : stream.size();
        qsizetype used = 0;
        QByteArray answer;
        const MessageReader::Event event = reader.feed(stream.first(offered), used, answer);
        if (used < 0 || used > offered || (used == 0 && event == MessageReader::Event::None)) {
            std::abort();
        }
        stream = stream.sliced(used);
        if (!answer.isEmpty()) {
            seen.push_back("answer " + answer.toStdString());
        }
        if (event == MessageReader::Event::Message) {
            const QByteArray message = reader.takeMessage();
            if (message.size() > 1024) {
                std::abort();
            }
            seen.push_back("message " + message.toStdString());
        } else if (event != MessageReader::Event::None) {
            const quint16 code = reader.closeCode();
            if (code < 1000 || code == 1005 || code == 1006) {
                std::abort(); // a code the server may never send
            }
            seen.push_back("close " + std::to_string(code));
            break;
        }
    }
    return seen;
}

} // namespace

// However the bytes are handed over, the client's stream reads as the same messages, answers and
// close, and nothing passes its bounds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView stream(data, static_cast<qsizetype>(size));
    if (read(stream, true) != read(stream, false)) {
        std::abort();
    }
    return 0;
}
