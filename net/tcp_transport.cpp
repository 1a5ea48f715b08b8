#include "tcp_transport.h"

#include "unsent_bytes.h"

#include <QTcpSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace zarvel {
namespace {

int fdOf(const QTcpSocket& socket) {
    return static_cast<int>(socket.socketDescriptor());
}

// TCP keepalive with the server's own timing, so that a peer that vanished without a FIN does
// not hold its slot for the system's default of two hours and more.
void keepAlive(QTcpSocket& socket, int idle, int interval, int probes) {
    socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    const int fd = fdOf(socket);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

} // namespace

void setConnectionOptions(QTcpSocket& socket, qint64 readAhead) {
    socket.setReadBufferSize(readAhead);
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket.setSocketOption(QAbstractSocket::SendBufferSizeSocketOption,
                           TcpTransport::kKernelSendBuffer);
    keepAlive(socket, TcpTransport::kKeepAliveIdle, TcpTransport::kKeepAliveInterval,
              TcpTransport::kKeepAliveProbes);
    const int userTimeout = TcpTransport::kUserTimeoutMs;
    ::setsockopt(fdOf(socket), IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

// A buffered write would cost a notifier round per message, and a broadcast sends fifty.
void sendNow(QTcpSocket& socket, const QByteArray& bytes) {
    qsizetype sent = 0;
    if (socket.bytesToWrite() == 0) {
        const ssize_t done =
            ::send(fdOf(socket), bytes.constData(), static_cast<std::size_t>(bytes.size()),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
        sent = done > 0 ? done : 0;
    }
    if (sent < bytes.size()) {
        // The rest, or everything after a failed send, goes through Qt, which reports errors.
        socket.write(bytes.constData() + sent, bytes.size() - sent);
    }
}

TcpTransport::TcpTransport(QTcpSocket* socket, qint64 readAhead, QObject* parent)
    : Transport(parent)
    , socket_(socket) {
    socket_->setParent(this);
    setConnectionOptions(*socket_, readAhead);
    connect(socket_, &QTcpSocket::readyRead, this, &Transport::dataArrived);
    connect(socket_, &QTcpSocket::disconnected, this, &Transport::closed);
    // An error that leaves the socket connected does not end the connection. One that ends it may
    // report closed() as well as the disconnected signal does, which the base class allows.
    connect(socket_, &QTcpSocket::errorOccurred, this, [this] {
        if (socket_->state() != QAbstractSocket::ConnectedState) {
            Q_EMIT closed();
        }
    });
}

bool TcpTransport::hasInput() const {
    return socket_->isOpen() && socket_->bytesAvailable() > 0;
}

qint64 TcpTransport::nextPacketLength() const {
    // Peeking leaves the digits in the socket for read() to take.
    return StreamFramer::peekLength(socket_->peek(StreamFramer::kMaxDigits + 1));
}

Transport::Arrival TcpTransport::read() {
    Arrival arrival;
    // Asking for no more than the framer wants keeps the bytes of a following packet in the
    // socket.
    const QByteArray chunk = socket_->read(framer_.wanted());
    arrival.bytes = chunk.size();
    qsizetype used = 0;
    switch (framer_.feed(chunk, used)) {
    case StreamFramer::Outcome::NeedMore:
        break;
    case StreamFramer::Outcome::Packet:
        arrival.kind = Arrival::Kind::Packet;
        arrival.payload = framer_.takePacket();
        break;
    case StreamFramer::Outcome::Discarded:
        // A bad length field: the rest of what has arrived goes with it.
        arrival.kind = Arrival::Kind::Discarded;
        arrival.discarded = socket_->read(socket_->bytesAvailable()).size();
        break;
    }
    return arrival;
}

void TcpTransport::send(const OutgoingPacket& packet) {
    if (gathered_.add(packet.streamFrame())) {
        flush();
    }
}

void TcpTransport::flush() {
    if (!gathered_.isEmpty()) {
        sendNow(*socket_, gathered_.take());
    }
}

qint64 TcpTransport::bytesPending() const {
    return gathered_.size() + unsentBytes(*socket_);
}

QHostAddress TcpTransport::peerAddress() const {
    return socket_->peerAddress();
}

quint16 TcpTransport::peerPort() const {
    return socket_->peerPort();
}

bool TcpTransport::isConnected() const {
    return socket_->state() == QAbstractSocket::ConnectedState;
}

bool TcpTransport::peerHasClosed() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fdOf(*socket_), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return true;
    }
    return info.tcpi_state != TCP_ESTABLISHED;
}

bool TcpTransport::isClosed() const {
    return socket_->state() == QAbstractSocket::UnconnectedState;
}

qintptr TcpTransport::descriptor() const {
    return socket_->socketDescriptor();
}

std::optional<AckState> TcpTransport::ackState() const {
    return readAckState(socket_->socketDescriptor());
}

void TcpTransport::closeAfterSending() {
    flush();
    socket_->disconnectFromHost();
}

void TcpTransport::abort() {
    // What the kernel takes of what gathered still reaches the peer, as if it had been written
    // when it was sent.
    flush();
    socket_->abort();
}

} // namespace zarvel
