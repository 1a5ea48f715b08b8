#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <utility>

namespace zarvel {

// An HTTP/1.x request's head: the request line and the header fields, names in lower case and
// values without the spaces around them.
struct HttpRequest {
    QByteArray method;
    QByteArray target;
    int minorVersion = 1; // HTTP/1.0 or HTTP/1.1
    QList<std::pair<QByteArray, QByteArray>> fields;

    // The target without its query.
    QByteArray path() const;
    // The host the request is for, as host[:port]: an absolute-form target's authority (which
    // wins over Host), else the Host field; empty when there is neither.
    QByteArray authority() const;
    // The first field of that name, or an empty value.
    QByteArray field(QByteArrayView name) const;
    // Every field of that name joined with commas, as a list field is read.
    QByteArray joined(QByteArrayView name) const;
    // Whether the list field holds the token, compared without regard to case.
    bool hasToken(QByteArrayView name, QByteArrayView token) const;
    // The connection stays open after the answer: HTTP/1.1 without "Connection: close".
    bool keepsAlive() const;
    // A body follows the head.
    bool hasBody() const;
    bool isWebSocketUpgrade() const;
};

// Reads one request head after another from a connection's bytes, within bounds: at most
// kMaxBytes and kMaxLines, the request line included. What the reader holds is what it was fed
// and never more than kMaxBytes, so what it is fed is at most room().
class HttpHeadReader {
public:
    static constexpr qsizetype kMaxBytes = qsizetype{16} * 1024;
    static constexpr int kMaxLines = 100;

    enum class Status {
        Incomplete, // more bytes may complete it
        Complete,   // request() holds it
        TooLarge,   // the header fields pass a bound: 431
        UriTooLong, // the request line alone passes kMaxBytes: 414
        Malformed,  // not a request, or one whose body cannot be told apart from the next
                    // request (more than one Content-Length, or any Transfer-Encoding), or
                    // whose host is in doubt (more than one Host): 400
    };

    Status feed(QByteArrayView bytes);
    qsizetype room() const { return kMaxBytes - buffer_.size(); }
    const HttpRequest& request() const { return request_; }
    // Nothing of a head has been fed since the last one was taken.
    bool isEmpty() const { return buffer_.isEmpty(); }

    // Drops the head just read and reads on from what followed it; the status of that.
    Status next();
    // What followed the head, taken out of the reader.
    QByteArray takeRest();

private:
    Status scan();
    Status parse(qsizetype end);
    bool framingIsSound() const;

    QByteArray buffer_;
    qsizetype scanned_ = 0;   // bytes looked at for line ends
    qsizetype lineStart_ = 0; // where the line being read begins
    qsizetype headEnd_ = 0;   // after a complete head: its length
    int lines_ = 0;
    HttpRequest request_;
};

} // namespace zarvel
