#pragma once

#include "http_head.h"
#include "timer.h"
#include "websocket_reader.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>

#include <optional>

class QTcpSocket;

namespace zarvel {

// How long a page connection may take, in milliseconds.
struct PageTimeouts {
    int header{};      // from connecting, or from the first byte of a later request, to the end
                       // of the request's head ([web] header_timeout)
    int keepAlive{};   // a kept-alive connection waiting for its next request ([web]
                       // keepalive_timeout)
    int linger = 2000; // after the last answer, for the peer to take it and close
};

// What a page connection answers: a plain reply to a GET, and the paths that are WebSockets.
class PageRoutes {
public:
    struct Reply {
        QByteArray type;
        QByteArray body;
    };
    virtual ~PageRoutes() = default;
    // The reply to a GET of the path, or nothing when there is no such page.
    virtual std::optional<Reply> reply(const QByteArray& path) = 0;
    // Whether a WebSocket handshake from peer may open: 0 when it may, else the HTTP status
    // that refuses it (404 where there is no WebSocket, 429 over the limit of an address).
    virtual int webSocketRefusal(const HttpRequest& request, const QHostAddress& peer) = 0;
    // Whether the host the request is for (HttpRequest::authority()) is one the page answers
    // to; a request for any other is answered 421 and closed.
    virtual bool knowsHost(const HttpRequest& request) = 0;
};

// One TCP connection to the page. It reads one request head after another, each within the
// head reader's bounds and the header timeout, answers GETs, and closes after an answer to
// HTTP/1.0, to "Connection: close", to a request with a body, and after every refusal; a
// kept-alive connection that waits longer than the keep-alive timeout is closed. Answers that
// wait for the peer beyond kMaxUnsentAnswers (every byte the socket holds, the encrypted ones
// of TLS included) stop the reading of further requests until the peer takes them. A WebSocket
// handshake to a WebSocket path makes it a live page, from which it reads frames within the
// rules of RFC 6455 (a frame without a mask closes it), a message of at most
// kMaxIncomingMessage bytes, each message or control frame whole within the header timeout of
// its first byte, and no more than kLiveInputBurst bytes at once and kLiveInputRate a second
// (beyond them it is read later); a live page whose unsent bytes, its pongs included, pass
// kMaxUnsentAnswers is closed. It sends text messages.
//
// A connection in a place kept for one path (setOnlyPath) answers any other request 503 and
// closes.
//
// It owns its socket; closed() comes once, when the socket is closed or released, whatever the
// reason.
class PageConnection : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxIncomingMessage = 1024;
    // Answers waiting to be sent beyond this stop the reading of further requests.
    static constexpr qint64 kMaxUnsentAnswers = qint64{256} * 1024;
    // What a live page's client may send: a page only listens, so a little is plenty.
    static constexpr qint64 kLiveInputBurst = qint64{16} * 1024;
    static constexpr qint64 kLiveInputRate = qint64{4} * 1024; // bytes a second

    PageConnection(QTcpSocket* socket, PageRoutes& routes, const PageTimeouts& timeouts,
                   QObject* parent = nullptr);
    ~PageConnection() override;

    bool isLive() const { return phase_ == Phase::Live; }
    QHostAddress peer() const { return peer_; }
    // Only requests for this path are answered; others get 503 and the connection closes.
    void setOnlyPath(const QByteArray& path) { onlyPath_ = path; }

    // As a live page; a page whose unsent bytes are past kMaxUnsentAnswers is closed instead.
    void sendText(const QByteArray& utf8);
    // Every byte the socket holds for the peer, the encrypted ones included.
    qint64 bytesToWrite() const;

    // Closes the connection at once.
    void abort();

    // Hands a live connection's socket over, with what arrived after the handshake: the
    // connection is over for the page from here on (closed() follows) and the socket, without a
    // parent, is the caller's.
    QTcpSocket* release(QByteArray* early);

Q_SIGNALS:
    void closed(zarvel::PageConnection* connection);
    // The handshake was answered: from now on the connection is a WebSocket, unless a receiver
    // releases its socket.
    void becameLive(zarvel::PageConnection* connection, const zarvel::HttpRequest& request);
    // A request in a place kept for another path was answered 503.
    void turnedAway(zarvel::PageConnection* connection);

private:
    enum class Phase {
        Head,    // a request head is being read, against the header timeout
        Between, // a kept-alive connection waits for its next request
        Live,    // a WebSocket
        Closing, // the last answer goes out; what the peer still sends is thrown away
        Closed,  // the socket is closed, or handed over
    };

    void readable();
    void written();
    void readRequests();
    void answer(const HttpRequest& request);
    void upgrade(const HttpRequest& request);
    void readFrames(QByteArrayView early);
    bool handleFrames(QByteArrayView bytes);
    // Writes to a live page, or closes it when what waits for its peer passes the bound.
    void writeLive(const QByteArray& frame);
    // Whether the live page's input budget allows reading now; else reading resumes later.
    bool mayReadLive();
    void startHead();
    void waitBetween();
    // Sends a plain reply; close: then closes, else waits for the next request.
    void reply(int status, const QByteArray& headers, const QByteArray& body, bool close);
    void finish();
    void shutDownSending();
    void ended();

    QTcpSocket* socket_;
    PageRoutes& routes_;
    PageTimeouts timeouts_;
    QHostAddress peer_;
    Phase phase_ = Phase::Head;
    HttpHeadReader reader_;
    HttpHeadReader::Status status_ = HttpHeadReader::Status::Incomplete;
    QByteArray early_; // what came after the handshake, until the frames are read
    websocket::MessageReader frames_{kMaxIncomingMessage};
    QByteArray onlyPath_;
    Timer deadline_;
    Timer resume_; // a live page over its input budget is read again
    QElapsedTimer clock_;
    double inputBudget_ = kLiveInputBurst;
    qint64 budgetAt_ = 0;
    bool reading_ = false;
    bool sendingShut_ = false;
};

} // namespace zarvel
