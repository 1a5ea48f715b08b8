/*
 * Finds the end of a request head in a connection's byte stream, splits it into request line and
 * fields, and answers questions about the result. feed() and next() both end in scan(), which
 * walks the buffer line by line and calls parse() at the first empty line after a request line;
 * parse() fills request_ and lets framingIsSound() have the last word. Bytes behind a complete
 * head stay in buffer_ until next() or takeRest() drops that head, so one of the two has to be
 * called before another head can be read.
 */
#include "http_head.h"

#include <algorithm>
#include <optional>

namespace zarvel {
namespace {

bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) {
        return false;
    }
    return QByteArrayView("\"(),/:;<=>?@[\\]{}").indexOf(c) < 0;
}

// An empty text is no token; all_of() alone would let it pass.
bool isToken(QByteArrayView text) {
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

QByteArrayView trimmed(QByteArrayView text) {
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t')) {
        text = text.sliced(1);
    }
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t')) {
        text.chop(1);
    }
    return text;
}

// Takes off one CR at most, so lines ending in CRLF and in a bare LF are read alike.
QByteArrayView withoutCr(QByteArrayView line) {
    return line.endsWith('\r') ? line.chopped(1) : line;
}

// Signs, spaces, commas and the empty text all fail, so a Content-Length of "+5" or "5, 5" is
// refused.
bool isDigits(QByteArrayView text) {
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An absolute form, as a request to a proxy has it: what follows the scheme, the authority and
// then the path; nothing for any other form.
std::optional<QByteArrayView> afterScheme(QByteArrayView target) {
    // The order of the two does not matter, as neither is a prefix of the other. The view returned
    // points into the target's own bytes and is good only as long as they are.
    for (const QByteArrayView scheme : {QByteArrayView("http://"), QByteArrayView("https://")}) {
        if (target.size() >= scheme.size() &&
            target.first(scheme.size()).compare(scheme, Qt::CaseInsensitive) == 0) {
            return target.sliced(scheme.size());
        }
    }
    return std::nullopt;
}

} // namespace

QByteArray HttpRequest::path() const {
    QByteArrayView rest = target;
    if (const std::optional<QByteArrayView> absolute = afterScheme(target)) {
        const qsizetype slash = absolute->indexOf('/');
        rest = slash < 0 ? QByteArrayView("/") : absolute->sliced(slash);
    }
    const qsizetype query = rest.indexOf('?');
    return (query < 0 ? rest : rest.first(query)).toByteArray();
}

QByteArray HttpRequest::authority() const {
    if (const std::optional<QByteArrayView> absolute = afterScheme(target)) {
        qsizetype end = 0;
        while (end < absolute->size() && QByteArrayView("/?#").indexOf((*absolute)[end]) < 0) {
            ++end;
        }
        QByteArrayView authority = absolute->first(end);
        const qsizetype at = authority.lastIndexOf('@');
        return (at < 0 ? authority : authority.sliced(at + 1)).toByteArray();
    }
    return field("host");
}

// The comparison is exact and parse() stores names in lower case, so the name asked for must be in
// lower case too.
QByteArray HttpRequest::field(QByteArrayView name) const {
    for (const auto& [key, value] : fields) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

QByteArray HttpRequest::joined(QByteArrayView name) const {
    QByteArray all;
    for (const auto& [key, value] : fields) {
        if (key == name) {
            if (!all.isEmpty()) {
                all += ',';
            }
            all += value;
        }
    }
    return all;
}

// Joining first makes a list spread over several fields read as one: "keep-alive" and "Upgrade" in
// two Connection fields both count.
bool HttpRequest::hasToken(QByteArrayView name, QByteArrayView token) const {
    const QByteArray all = joined(name);
    for (const QByteArray& item : all.split(',')) {
        if (trimmed(item).compare(token, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// An HTTP/1.0 request never keeps the connection, even when it asks to.
bool HttpRequest::keepsAlive() const {
    return minorVersion == 1 && !hasToken("connection", "close");
}

bool HttpRequest::hasBody() const {
    if (!field("transfer-encoding").isEmpty()) {
        return true;
    }
    const QByteArray length = field("content-length");
    return !length.isEmpty() && length != "0";
}

bool HttpRequest::isWebSocketUpgrade() const {
    return hasToken("connection", "upgrade") && hasToken("upgrade", "websocket");
}

HttpHeadReader::Status HttpHeadReader::feed(QByteArrayView bytes) {
    Q_ASSERT(bytes.size() <= room());
    // Bytes beyond room() would be dropped here, so the caller reads no more than that from its
    // socket.
    buffer_.append(bytes.first(std::min(bytes.size(), room())));
    return headEnd_ > 0 ? Status::Complete : scan();
}

// The head's bytes go before headEnd_ is reset, since it tells how many they are. Requests sent
// back to back are found here without another feed(), and the old request() is gone afterwards.
HttpHeadReader::Status HttpHeadReader::next() {
    buffer_.remove(0, headEnd_);
    scanned_ = 0;
    lineStart_ = 0;
    headEnd_ = 0;
    lines_ = 0;
    request_ = HttpRequest();
    return scan();
}

QByteArray HttpHeadReader::takeRest() {
    // Copied out before the buffer is cleared; next() then finds nothing to scan and only resets
    // the counters.
    QByteArray rest = buffer_.mid(headEnd_);
    buffer_.clear();
    next();
    return rest;
}

// Goes on from scanned_, so bytes already searched are not searched again when a head comes in
// pieces. For "GET / HTTP/1.1\r\n\r\n" the first line feed, at 15, sets lineStart_ to 16; the
// second, at 17, ends an empty line and sets headEnd_ to 18.
HttpHeadReader::Status HttpHeadReader::scan() {
    while (true) {
        const qsizetype end = buffer_.indexOf('\n', scanned_);
        if (end < 0) {
            scanned_ = buffer_.size();
            break;
        }
        scanned_ = end + 1;
        const QByteArrayView line =
            withoutCr(QByteArrayView(buffer_).sliced(lineStart_, end - lineStart_));
        lineStart_ = end + 1;
        if (line.isEmpty()) {
            if (lines_ == 0) {
                continue; // empty lines before a request line are let pass
            }
            headEnd_ = end + 1;
            return parse(headEnd_);
        }
        if (++lines_ > kMaxLines) {
            return Status::TooLarge;
        }
    }
    // The buffer is full and room() is 0, so waiting for more could never complete the head.
    if (buffer_.size() >= kMaxBytes) {
        return lines_ == 0 ? Status::UriTooLong : Status::TooLarge;
    }
    return Status::Incomplete;
}

HttpHeadReader::Status HttpHeadReader::parse(qsizetype end) {
    request_ = HttpRequest();
    bool first = true;
    const QByteArrayView head = QByteArrayView(buffer_).first(end);
    for (qsizetype at = 0; at < head.size();) {
        qsizetype stop = head.indexOf('\n', at);
        stop = stop < 0 ? head.size() : stop;
        const QByteArrayView line = withoutCr(head.sliced(at, stop - at));
        at = stop + 1;
        if (line.isEmpty()) {
            if (first) {
                continue;
            }
            break;
        }
        if (first) {
            first = false;
            const QList<QByteArray> parts = line.toByteArray().split(' ');
            // Exactly one space between the three parts: a doubled one yields an empty fourth part
            // and is refused.
            if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty()) {
                return Status::Malformed;
            }
            if (parts[2] == "HTTP/1.1") {
                request_.minorVersion = 1;
            } else if (parts[2] == "HTTP/1.0") {
                request_.minorVersion = 0;
            } else {
                return Status::Malformed;
            }
            request_.method = parts[0];
            request_.target = parts[1];
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(line.first(colon))) {
            return Status::Malformed; // folded lines, spaces before the colon, no name
        }
        request_.fields.push_back({line.first(colon).toByteArray().toLower(),
                                   trimmed(line.sliced(colon + 1)).toByteArray()});
    }
    return framingIsSound() ? Status::Complete : Status::Malformed;
}

bool HttpHeadReader::framingIsSound() const {
    // Where the body ends must be beyond doubt, or what follows it could be read as a request
    // of its own: one Content-Length of digits, or none, and no Transfer-Encoding, which the
    // page never takes. So must the host it is for: a proxy in front may take another of two
    // Host fields than the page would.
    int lengths = 0;
    int hosts = 0;
    for (const auto& [name, value] : request_.fields) {
        if (name == "transfer-encoding") {
            return false;
        }
        // Counted before the digits are looked at, so a second Content-Length is refused even if
        // it repeats the first.
        if (name == "content-length" && (++lengths > 1 || !isDigits(value))) {
            return false;
        }
        // No Host at all passes; authority() is then empty unless the target is in absolute form.
        if (name == "host" && ++hosts > 1) {
            return false;
        }
    }
    return true;
}

} // namespace zarvel
