/*
 * Carries packets over a WebSocket on a plain or TLS socket. Incoming bytes go from the early
 * buffer, then the socket, through the frame reader, and come out of read() as whole binary
 * messages. Outgoing frames gather in one buffer that is flushed to the kernel or to the TLS
 * layer. Closing from either side meets in one routine that sends a single Close frame and sets
 * closing_, after which input is no longer offered and packets are no longer sent.
 */
#include "websocket_transport.h"

#include "monotonic_clock.h"
#include "tcp_transport.h"
#include "unsent_bytes.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace zarvel {

WebSocketTransport::WebSocketTransport(QTcpSocket* socket, const QHostAddress& counted,
                                       QByteArray early, QByteArray kind, qint64 readAhead,
                                       int messageDeadlineMs, QObject* parent)
    : Transport(parent)
    , socket_(socket)
    , counted_(counted)
    , early_(std::move(early))
    , kind_(std::move(kind))
    , plain_(qobject_cast<QSslSocket*>(socket) == nullptr)
    , messageDeadlineMs_(messageDeadlineMs) {
    socket_->setParent(this);
    setConnectionOptions(*socket_, readAhead);
    connect(socket_, &QTcpSocket::readyRead, this, &Transport::dataArrived);
    connect(socket_, &QTcpSocket::disconnected, this, &Transport::closed);
    // An error alone does not end the connection; it counts as closed only once the socket has
    // left the connected state.
    connect(socket_, &QTcpSocket::errorOccurred, this, [this] {
        if (socket_->state() != QAbstractSocket::ConnectedState) {
            Q_EMIT closed();
        }
    });
    // What arrived before the connection layer was listening is read as if it came now.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // A socket that dropped before the connects above will not signal it again, so it is
            // reported here.
            if (socket_->state() != QAbstractSocket::ConnectedState) {
                Q_EMIT closed();
            } else if (hasInput()) {
                Q_EMIT dataArrived();
            }
        },
        Qt::QueuedConnection);
}

bool WebSocketTransport::hasInput() const {
    return !closing_ && (!early_.isEmpty() || (socket_->isOpen() && socket_->bytesAvailable() > 0));
}

// Looks ahead without consuming: the header may be split between early_ and the socket, so up to
// kHeader bytes are pieced together from both. A frame announcing more than kMaxMessage counts as
// 32767.
qint64 WebSocketTransport::nextPacketLength() const {
    constexpr qsizetype kHeader = websocket::FrameDecoder::kMaxHeader;
    QByteArray start = early_.first(std::min(early_.size(), kHeader));
    if (start.size() < kHeader) {
        start += socket_->peek(kHeader - start.size());
    }
    return std::min<qint64>(websocket::FrameDecoder::peekLength(start), kMaxMessage);
}

Transport::Arrival WebSocketTransport::read() {
    Arrival arrival;
    QByteArray chunk;
    // One call takes from one source only, which keeps the byte order. If the reader wants 10
    // bytes and early_ holds 4, this call gives 4 and the next one reads the socket.
    if (!early_.isEmpty()) {
        chunk = early_.first(std::min(reader_.wanted(), early_.size()));
        early_.remove(0, chunk.size());
    } else {
        chunk = socket_->read(reader_.wanted());
    }
    arrival.bytes = chunk.size();
    // The clock starts at the first byte and is not restarted by later chunks, so trickling bytes
    // cannot extend the deadline.
    if (messageSinceMs_ == 0 && !chunk.isEmpty()) {
        messageSinceMs_ = monotonicMs();
    }
    qsizetype used = 0;
    QByteArray pong;
    using Event = websocket::MessageReader::Event;
    switch (reader_.feed(chunk, used, pong)) {
    case Event::None:
        if (!pong.isEmpty()) {
            writeNow(pong);
        }
        break;
    case Event::Message:
        if (reader_.messageType() != websocket::Opcode::Binary) {
            // Packets are bytes; the play page sends them as binary messages only.
            reader_.takeMessage();
            arrival.kind = Arrival::Kind::Discarded;
            closeWith(websocket::kUnsupportedData);
            break;
        }
        arrival.kind = Arrival::Kind::Packet;
        arrival.payload = reader_.takeMessage();
        break;
    case Event::Closed:
        // Set before closeWith, which reads it to decide whether to emit closed() at once.
        peerClosing_ = true;
        closeWith(reader_.closeCode());
        break;
    case Event::Failed:
        arrival.kind = Arrival::Kind::Discarded;
        closeWith(reader_.closeCode());
        break;
    }
    if (reader_.atMessageStart()) {
        messageSinceMs_ = 0;
    }
    return arrival;
}

qint64 WebSocketTransport::overduePacketMs(qint64 nowMs) const {
    if (messageDeadlineMs_ <= 0 || messageSinceMs_ == 0 || closing_) {
        return 0;
    }
    // With a deadline of 5000 and a start at 1000, the result is 0 at 5999 and 5000 at 6000.
    const qint64 underWay = nowMs - messageSinceMs_;
    return underWay >= messageDeadlineMs_ ? underWay : 0;
}

void WebSocketTransport::flush() {
    if (gathered_.isEmpty()) {
        return;
    }
    // TLS frames must pass through the socket's write() to be encrypted; only plain ones may
    // bypass it.
    if (plain_) {
        sendNow(*socket_, gathered_.take());
    } else {
        socket_->write(gathered_.take());
    }
}

void WebSocketTransport::writeNow(const QByteArray& bytes) {
    gathered_.add(bytes);
    flush();
}

void WebSocketTransport::send(const OutgoingPacket& packet) {
    // When add() returns false the frame stays gathered until a later flush().
    if (!closing_ && gathered_.add(packet.messageFrame())) {
        flush();
    }
}

qint64 WebSocketTransport::bytesPending() const {
    return gathered_.size() + unsentBytes(*socket_);
}

quint16 WebSocketTransport::peerPort() const {
    return socket_->peerPort();
}

bool WebSocketTransport::isConnected() const {
    return !closing_ && socket_->state() == QAbstractSocket::ConnectedState;
}

bool WebSocketTransport::peerHasClosed() const {
    if (peerClosing_) {
        return true;
    }
    // Asks the kernel, since Qt may not have noticed the peer's FIN while unread data waits. A FIN
    // moves the state from ESTABLISHED to CLOSE_WAIT; a failed query counts as closed too.
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(static_cast<int>(socket_->socketDescriptor()), IPPROTO_TCP, TCP_INFO, &info,
                     &size) != 0) {
        return true;
    }
    return info.tcpi_state != TCP_ESTABLISHED;
}

bool WebSocketTransport::isClosed() const {
    // While the socket is still closing, both this and isConnected() are false.
    return socket_->state() == QAbstractSocket::UnconnectedState;
}

qintptr WebSocketTransport::descriptor() const {
    return socket_->socketDescriptor();
}

std::optional<AckState> WebSocketTransport::ackState() const {
    return readAckState(socket_->socketDescriptor());
}

void WebSocketTransport::closeWith(quint16 code) {
    if (closing_) {
        return;
    }
    // Set before writing, so no packet can follow the Close frame; writeNow itself does not check
    // it.
    closing_ = true;
    // The reason from sayWhy replaces only a normal closure; a protocol error keeps its own code.
    const bool told = whyCode_ != 0 && code == websocket::kNormalClosure;
    writeNow(told ? websocket::closeFrame(whyCode_, why_) : websocket::closeFrame(code));
    socket_->disconnectFromHost();
    if (peerClosing_ || code != websocket::kNormalClosure) {
        // Nothing the peer sends from now on is read: its leave follows at once.
        Q_EMIT closed();
    }
}

void WebSocketTransport::closeAfterSending() {
    closeWith(websocket::kNormalClosure);
}

void WebSocketTransport::sayWhy(quint16 code, const QByteArray& reason) {
    // Only stored here; a later closeAfterSending() or abort() sends it, and code 0 means no
    // reason.
    whyCode_ = code;
    why_ = reason;
}

void WebSocketTransport::abort() {
    if (!closing_ && whyCode_ != 0 && socket_->state() == QAbstractSocket::ConnectedState) {
        // Told why before the cut: the Close frame goes to the kernel first, and the end of
        // the stream after it.
        writeNow(websocket::closeFrame(whyCode_, why_));
        // abort() discards what Qt still buffers, so the Close frame has to be pushed out before
        // it.
        socket_->flush();
        socket_->disconnectFromHost();
    }
    closing_ = true;
    flush();
    socket_->abort();
}

} // namespace zarvel
