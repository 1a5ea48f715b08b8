#include "page_connection.h"

#include "admission.h"
#include "tcp_transport.h"
#include "unsent_bytes.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <sys/socket.h>

#include <algorithm>

namespace zarvel {
namespace {

QByteArray reason(int status) {
    switch (status) {
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 414:
        return "URI Too Long";
    case 426:
        return "Upgrade Required";
    case 421:
        return "Misdirected Request";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        break;
    }
    return "Error";
}

// What every page carries: nothing is cached, sniffed, framed elsewhere or fetched from
// anywhere but the page's own address.
const QByteArray kPageHeaders =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'self'; connect-src 'self'; frame-ancestors 'none'\r\n";

} // namespace

PageConnection::PageConnection(QTcpSocket* socket, PageRoutes& routes, const PageTimeouts& timeouts,
                               QObject* parent)
    : QObject(parent)
    , socket_(socket)
    , routes_(routes)
    , timeouts_(timeouts)
    , peer_(plainAddress(socket->peerAddress())) {
    socket_->setParent(this);
    // Qt reads ahead no more than one head may hold; the rest waits in the kernel.
    socket_->setReadBufferSize(HttpHeadReader::kMaxBytes);
    deadline_.setSingleShot(true);
    connect(&deadline_, &Timer::timeout, this, [this] {
        if (phase_ == Phase::Between) {
            finish();
        } else {
            abort();
        }
    });
    connect(socket_, &QIODevice::readyRead, this, &PageConnection::readable);
    connect(socket_, &QIODevice::bytesWritten, this, &PageConnection::written);
    if (auto* tls = qobject_cast<QSslSocket*>(socket_)) {
        // Over TLS what waits for the peer is mostly encrypted: it is taken by the kernel here.
        connect(tls, &QSslSocket::encryptedBytesWritten, this, &PageConnection::written);
    }
    clock_.start();
    resume_.setSingleShot(true);
    connect(&resume_, &Timer::timeout, this, [this] {
        if (phase_ == Phase::Live) {
            readFrames({});
        }
    });
    connect(socket_, &QAbstractSocket::stateChanged, this,
            [this](QAbstractSocket::SocketState state) {
                if (state == QAbstractSocket::UnconnectedState) {
                    ended();
                }
            });
    startHead();
    if (socket_->state() != QAbstractSocket::ConnectedState) {
        QMetaObject::invokeMethod(this, &PageConnection::ended, Qt::QueuedConnection);
    } else if (socket_->bytesAvailable() > 0) {
        QMetaObject::invokeMethod(this, &PageConnection::readable, Qt::QueuedConnection);
    }
}

PageConnection::~PageConnection() {
    if (socket_ != nullptr) {
        socket_->disconnect(this);
        socket_->abort();
    }
}

void PageConnection::sendText(const QByteArray& utf8) {
    if (phase_ == Phase::Live) {
        writeLive(websocket::serverFrame(websocket::Opcode::Text, utf8));
    }
}

void PageConnection::writeLive(const QByteArray& frame) {
    if (unsentBytes(*socket_) > kMaxUnsentAnswers) {
        abort(); // a page that does not take what it is sent is not kept
        return;
    }
    socket_->write(frame);
}

qint64 PageConnection::bytesToWrite() const {
    return socket_ != nullptr ? unsentBytes(*socket_) : 0;
}

void PageConnection::abort() {
    if (socket_ != nullptr) {
        socket_->abort();
    }
    ended(); // in case the socket was not connected any more
}

QTcpSocket* PageConnection::release(QByteArray* early) {
    QTcpSocket* socket = std::exchange(socket_, nullptr);
    *early = std::exchange(early_, QByteArray());
    socket->flush(); // the answer to the handshake goes out from here, before the socket moves on
    socket->disconnect(this);
    socket->setParent(nullptr);
    ended();
    return socket;
}

void PageConnection::ended() {
    if (phase_ == Phase::Closed) {
        return;
    }
    phase_ = Phase::Closed;
    deadline_.stop();
    resume_.stop();
    Q_EMIT closed(this);
}

void PageConnection::startHead() {
    phase_ = Phase::Head;
    deadline_.start(timeouts_.header);
}

void PageConnection::waitBetween() {
    phase_ = Phase::Between;
    deadline_.start(timeouts_.keepAlive);
}

void PageConnection::readable() {
    switch (phase_) {
    case Phase::Head:
    case Phase::Between:
        readRequests();
        break;
    case Phase::Live:
        readFrames({});
        break;
    case Phase::Closing:
        socket_->skip(socket_->bytesAvailable());
        break;
    case Phase::Closed:
        break;
    }
}

void PageConnection::written() {
    if (phase_ == Phase::Between) {
        deadline_.start(timeouts_.keepAlive); // the peer is taking its answer
    }
    if (phase_ == Phase::Closing && unsentBytes(*socket_) == 0) {
        shutDownSending();
    }
    if ((phase_ == Phase::Head || phase_ == Phase::Between) &&
        unsentBytes(*socket_) <= kMaxUnsentAnswers) {
        readRequests(); // reading may have stopped for answers the peer had not taken
    }
}

void PageConnection::readRequests() {
    if (reading_) {
        return;
    }
    reading_ = true;
    using Status = HttpHeadReader::Status;
    while (phase_ == Phase::Head || phase_ == Phase::Between) {
        if (status_ == Status::Incomplete) {
            if (socket_->bytesAvailable() == 0) {
                break;
            }
            if (phase_ == Phase::Between) {
                startHead(); // the next request's head has its own deadline
            }
            status_ = reader_.feed(socket_->read(reader_.room()));
            continue;
        }
        if (status_ != Status::Complete) {
            const int status = status_ == Status::TooLarge     ? 431
                               : status_ == Status::UriTooLong ? 414
                                                               : 400;
            reply(status, {}, {}, true);
            break;
        }
        if (unsentBytes(*socket_) > kMaxUnsentAnswers) {
            break; // the next answer waits until the peer has taken the earlier ones
        }
        const HttpRequest request = reader_.request();
        if (!routes_.knowsHost(request)) {
            reply(421, {}, {}, true); // another name for this address, as DNS rebinding makes
            break;
        }
        if (!onlyPath_.isEmpty() &&
            !(request.isWebSocketUpgrade() && request.path() == onlyPath_)) {
            reply(503, {}, {}, true); // this place is kept for another endpoint
            Q_EMIT turnedAway(this);
            break;
        }
        if (request.isWebSocketUpgrade()) {
            upgrade(request);
            break;
        }
        answer(request);
        if (phase_ == Phase::Between) {
            status_ = reader_.next();
            if (!reader_.isEmpty()) {
                startHead(); // the next request had begun to arrive with this one
            }
        }
    }
    reading_ = false;
}

void PageConnection::answer(const HttpRequest& request) {
    // What follows a body is not read: the connection closes after the answer.
    const bool close = !request.keepsAlive() || request.hasBody();
    const QByteArray path = request.path();
    if (request.method != "GET") {
        // Nothing here changes anything.
        const bool exists = routes_.reply(path).has_value();
        reply(exists ? 405 : 404, exists ? "Allow: GET\r\n" : "", {}, close);
        return;
    }
    const std::optional<PageRoutes::Reply> found = routes_.reply(path);
    if (!found) {
        reply(404, {}, {}, close);
        return;
    }
    reply(200, "Content-Type: " + found->type + "\r\n" + kPageHeaders, found->body, close);
}

void PageConnection::upgrade(const HttpRequest& request) {
    const QByteArray key = request.field("sec-websocket-key");
    int refusal = routes_.webSocketRefusal(request, peer_);
    QByteArray headers;
    if (refusal == 0 && request.method != "GET") {
        refusal = 405;
        headers = "Allow: GET\r\n";
    } else if (refusal == 0 && request.field("sec-websocket-version") != "13") {
        refusal = 426;
        headers = "Sec-WebSocket-Version: 13\r\n";
    } else if (refusal == 0 && (request.minorVersion != 1 || !websocket::isValidKey(key))) {
        refusal = 400;
    }
    if (refusal == 429) {
        reply(refusal, "Content-Type: text/plain\r\n", "too many connections from your address\n",
              true);
        return;
    }
    if (refusal != 0) {
        reply(refusal, headers, {}, true);
        return;
    }
    phase_ = Phase::Live;
    deadline_.stop();
    socket_->write("HTTP/1.1 101 Switching Protocols\r\n"
                   "Upgrade: websocket\r\n"
                   "Connection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " +
                   websocket::acceptKey(key) + "\r\n\r\n");
    early_ = reader_.takeRest();
    Q_EMIT becameLive(this, request);
    if (phase_ == Phase::Live) {
        // As a game connection: a vanished peer goes within minutes, and one that stops reading
        // shows it in what waits here rather than in megabytes of kernel buffer.
        setConnectionOptions(*socket_, HttpHeadReader::kMaxBytes);
        readFrames(std::exchange(early_, QByteArray()));
    }
}

void PageConnection::readFrames(QByteArrayView early) {
    if (!handleFrames(early)) {
        return;
    }
    while (phase_ == Phase::Live && socket_->bytesAvailable() > 0 && mayReadLive()) {
        const QByteArray bytes = socket_->read(frames_.wanted());
        inputBudget_ -= static_cast<double>(bytes.size());
        if (!handleFrames(bytes)) {
            return;
        }
    }
}

bool PageConnection::mayReadLive() {
    const qint64 now = clock_.elapsed();
    inputBudget_ = std::min(static_cast<double>(kLiveInputBurst),
                            inputBudget_ + static_cast<double>(now - budgetAt_) *
                                               static_cast<double>(kLiveInputRate) / 1000);
    budgetAt_ = now;
    if (inputBudget_ > 0) {
        return true;
    }
    // What the peer sends meanwhile waits in the kernel, and TCP slows the peer down.
    if (!resume_.isActive()) {
        resume_.start(static_cast<int>(-inputBudget_ * 1000 / kLiveInputRate) + 1);
    }
    return false;
}

bool PageConnection::handleFrames(QByteArrayView bytes) {
    using Event = websocket::MessageReader::Event;
    qsizetype at = 0;
    while (at < bytes.size() && phase_ == Phase::Live) {
        qsizetype used = 0;
        QByteArray pong;
        const Event event = frames_.feed(bytes.sliced(at), used, pong);
        at += used;
        switch (event) {
        case Event::None:
            if (!pong.isEmpty()) {
                writeLive(pong); // a page that does not take its pongs is closed
            }
            break;
        case Event::Message: // a live page only listens: what it says is read and let go
            frames_.takeMessage();
            break;
        case Event::Closed:
        case Event::Failed:
            socket_->write(websocket::closeFrame(frames_.closeCode()));
            finish();
            return false;
        }
    }
    if (phase_ != Phase::Live) {
        return false;
    }
    // A message or control frame, once begun, comes whole within the header timeout.
    if (frames_.atMessageStart()) {
        deadline_.stop();
    } else if (!deadline_.isActive()) {
        deadline_.start(timeouts_.header);
    }
    return true;
}

void PageConnection::reply(int status, const QByteArray& headers, const QByteArray& body,
                           bool close) {
    socket_->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n" +
                   headers + "Content-Length: " + QByteArray::number(body.size()) + "\r\n" +
                   (close ? "Connection: close\r\n" : "") + "\r\n" + body);
    if (close) {
        finish();
    } else {
        waitBetween();
    }
}

void PageConnection::finish() {
    phase_ = Phase::Closing;
    deadline_.start(timeouts_.linger);
    socket_->skip(socket_->bytesAvailable());
    if (unsentBytes(*socket_) == 0) {
        shutDownSending();
    }
}

void PageConnection::shutDownSending() {
    if (sendingShut_) {
        return;
    }
    sendingShut_ = true;
    if (qobject_cast<QSslSocket*>(socket_) != nullptr) {
        socket_->disconnectFromHost(); // TLS ends with its own close first
        return;
    }
    // Only the sending side: what the peer still sends is read and thrown away until it
    // closes, so that the kernel does not answer it with a reset that could destroy the answer
    // before the peer has read it.
    ::shutdown(static_cast<int>(socket_->socketDescriptor()), SHUT_WR);
}

} // namespace zarvel
