/*
 * Cuts a connection's bytes into HTTP request heads and answers questions about them. feed() adds
 * bytes, scan() looks for the empty line that ends a head, and parse() then reads the whole head
 * into request_. The scan positions last between calls, so a head may arrive in pieces of any
 * size. After a Complete, next() moves on to the bytes behind the head, or takeRest() gives them
 * away. Field names are stored in lower case and compared exactly, so callers must ask for them in
 * lower case.
 */
#include "http_head.h"

#include <algorithm>

namespace zarvel {
namespace {

// Refuses control characters, the space, HTTP's separators and everything from 0x7F up.
bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) {
        return false;
    }
    return QByteArrayView("\"(),/:;<=>?@[\\]{}").indexOf(c) < 0;
}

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

// Lines may end in CR LF or in LF alone.
QByteArrayView withoutCr(QByteArrayView line) {
    return line.endsWith('\r') ? line.chopped(1) : line;
}

} // namespace

QByteArray HttpRequest::path() const {
    QByteArrayView rest = target;
    // An absolute form, as a request to a proxy has it: the path is after the authority.
    for (const QByteArrayView scheme : {QByteArrayView("http://"), QByteArrayView("https://")}) {
        if (rest.startsWith(scheme)) {
            rest = rest.sliced(scheme.size());
            const qsizetype slash = rest.indexOf('/');
            rest = slash < 0 ? QByteArrayView("/") : rest.sliced(slash);
            break;
        }
    }
    const qsizetype query = rest.indexOf('?');
    return (query < 0 ? rest : rest.first(query)).toByteArray();
}

// A missing field and one with an empty value look the same to the caller.
QByteArray HttpRequest::field(QByteArrayView name) const {
    for (const auto& [key, value] : fields) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

// Two connection fields, "keep-alive" and "Upgrade", come out as "keep-alive,Upgrade".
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

// Whole items are compared, so "closed" does not count as "close".
bool HttpRequest::hasToken(QByteArrayView name, QByteArrayView token) const {
    const QByteArray all = joined(name);
    for (const QByteArray& item : all.split(',')) {
        if (trimmed(item).compare(token, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// HTTP/1.0 connections are not kept, even when the client asks for it.
bool HttpRequest::keepsAlive() const {
    return minorVersion == 1 && !hasToken("connection", "close");
}

// Any content-length other than exactly "0" counts as a body, even one that is not a number.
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
    // The cut keeps the buffer within kMaxBytes even in builds where the assertion is compiled
    // out.
    buffer_.append(bytes.first(std::min(bytes.size(), room())));
    return headEnd_ > 0 ? Status::Complete : scan();
}

HttpHeadReader::Status HttpHeadReader::next() {
    // Bytes behind the old head stay and are scanned at once, so a client that sends requests back
    // to back can get Complete here without another feed().
    buffer_.remove(0, headEnd_);
    scanned_ = 0;
    lineStart_ = 0;
    headEnd_ = 0;
    lines_ = 0;
    request_ = HttpRequest();
    return scan();
}

QByteArray HttpHeadReader::takeRest() {
    QByteArray rest = buffer_.mid(headEnd_);
    buffer_.clear();
    // With the buffer already empty, next() serves only to reset the positions and the request.
    next();
    return rest;
}

HttpHeadReader::Status HttpHeadReader::scan() {
    while (true) {
        // The search resumes at scanned_, so bytes already found to hold no line end are not
        // searched again; lineStart_ still marks where the unfinished line began.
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
        // The request line counts too, so 99 header fields fit and the hundredth is TooLarge.
        if (++lines_ > kMaxLines) {
            return Status::TooLarge;
        }
    }
    // Reached only when no head is complete: one of exactly 16384 bytes has already returned
    // above. With lines_ at 0, not even the request line has ended.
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
            // Empty lines that scan() let pass are still at the front of the buffer and are
            // skipped here as well.
            if (first) {
                continue;
            }
            break;
        }
        if (first) {
            first = false;
            const QList<QByteArray> parts = line.toByteArray().split(' ');
            // The split is at single spaces, so a doubled space makes a fourth, empty part and the
            // line is refused.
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
        // Only the first colon divides: "Host: a:8091" is stored as "host" and "a:8091". Repeated
        // fields are kept in order, which field() and joined() rely on.
        request_.fields.push_back({line.first(colon).toByteArray().toLower(),
                                   trimmed(line.sliced(colon + 1)).toByteArray()});
    }
    return Status::Complete;
}

} // namespace zarvel
