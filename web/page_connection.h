#pragma once

#include "http_head.h"
#include "websocket_frames.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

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
};

// One TCP connection to the page. It reads one request head after another, each within the
// head reader's bounds and the header timeout, answers GETs, and closes after an answer to
// HTTP/1.0, to "Connection: close", to a request with a body, and after every refusal; a
// kept-alive connection that waits longer than the keep-alive timeout is closed. A WebSocket
// handshake to a WebSocket path makes it a live page, from which it reads frames within the
// rules of RFC 6455 (a frame without a mask closes it) and a message of at most
// kMaxIncomingMessage bytes, and to which it sends text messages.
//
// It owns its socket; closed() comes once, when the socket is closed or released, whatever the
// reason.
class PageConnection : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxIncomingMessage = 1024;
    // Answers waiting to be sent beyond this stop the reading of further requests.
    static constexpr qint64 kMaxUnsentAnswers = qint64{256} * 1024;

    PageConnection(QTcpSocket* socket, PageRoutes& routes, const PageTimeouts& timeouts,
                   QObject* parent = nullptr);
    ~PageConnection() override;

    bool isLive() const { return phase_ == Phase::Live; }
    QHostAddress peer() const { return peer_; }

    // As a live page.
    void sendText(const QByteArray& utf8);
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
    websocket::FrameDecoder decoder_{kMaxIncomingMessage};
    QTimer deadline_;
    bool reading_ = false;
    bool sendingShut_ = false;
};

} // namespace zarvel
