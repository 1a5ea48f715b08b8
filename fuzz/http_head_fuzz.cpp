#include "http_head.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using zarvel::HttpHeadReader;

namespace {

struct Read {
    std::vector<HttpHeadReader::Status> statuses;
    std::vector<QByteArray> targets;
    bool operator==(const Read&) const = default;
};

// Reads heads one after another from a connection's bytes, as the page does: fed whole pieces
// of at most step bytes, never more than the reader has room for.
Read readAll(QByteArrayView stream, qsizetype step) {
    HttpHeadReader reader;
    Read read;
    HttpHeadReader::Status status = HttpHeadReader::Status::Incomplete;
    while (true) {
        while (status == HttpHeadReader::Status::Incomplete && !stream.isEmpty()) {
            const qsizetype take = std::min({step, stream.size(), reader.room()});
            if (take <= 0) {
                std::abort(); // the reader holds more than a head may be and asks for nothing
            }
            status = reader.feed(stream.first(take));
            stream = stream.sliced(take);
        }
        read.statuses.push_back(status);
        if (status != HttpHeadReader::Status::Complete) {
            return read;
        }
        const zarvel::HttpRequest& request = reader.request();
        read.targets.push_back(request.method + ' ' + request.path() + ' ' + request.authority());
        status = reader.next();
    }
}

} // namespace

// However the bytes are cut, the same heads come with the same outcome, and no head ever holds
// the reader beyond its bound.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView stream(data, static_cast<qsizetype>(size));
    if (readAll(stream, HttpHeadReader::kMaxBytes) != readAll(stream, 7)) {
        std::abort();
    }
    return 0;
}
