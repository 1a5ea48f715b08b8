#include "connections.h"

#include "event_yield.h"
#include "mask_password.h"
#include "messages.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace zarvel {
namespace {

// The peer's address, IPv4 also when it reached the dual-stack listener as an IPv4-mapped
// IPv6 address.
QHostAddress plainPeer(const QTcpSocket& socket) {
    const QHostAddress address = socket.peerAddress();
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

// The peer's address as the operator reads it: dotted decimal for IPv4.
QByteArray peerText(const QTcpSocket& socket) {
    return plainPeer(socket).toString().toLatin1();
}

// Hands the frame to the kernel at once when nothing of this socket waits in Qt's buffer: a
// buffered write would cost a notifier round per message, and a broadcast sends fifty.
void sendFrame(QTcpSocket& socket, const QByteArray& frame) {
    qsizetype sent = 0;
    if (socket.bytesToWrite() == 0) {
        const ssize_t done =
            ::send(static_cast<int>(socket.socketDescriptor()), frame.constData(),
                   static_cast<std::size_t>(frame.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        sent = done > 0 ? done : 0;
    }
    if (sent < frame.size()) {
        // The rest, or everything after a failed send, goes through Qt, which reports errors.
        socket.write(frame.constData() + sent, frame.size() - sent);
    }
}

} // namespace

Connections::Connections(SlotTable& slots, LineLog& operatorLog, LineLog& packetLog,
                         QObject* parent)
    : QObject(parent)
    , slots_(slots)
    , operatorLog_(operatorLog)
    , packetLog_(packetLog)
    , listener_(new QTcpServer(this)) {
    connect(listener_, &QTcpServer::newConnection, this, &Connections::acceptPending);
}

Connections::~Connections() {
    for (Link& link : links_) {
        dropSocket(link);
    }
    for (const QPointer<QTcpSocket>& socket : disposed_) {
        delete socket.data();
    }
}

void Connections::createAcceptSockets() {
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        dropSocket(links_[static_cast<std::size_t>(slot)]);
        slots_[slot].slotFree = kYes;
    }
    socketsExist_ = true;
}

void Connections::destroyAcceptSockets() {
    socketsExist_ = false;
    for (Link& link : links_) {
        QTcpSocket* socket = link.socket;
        link.socket = nullptr;
        link.framer.reset();
        link.reading = false;
        link.held = false;
        link.leaveWaits = false;
        if (socket != nullptr) {
            retire(socket);
        }
    }
}

void Connections::retire(QTcpSocket* socket) {
    // What was already sent still reaches the client; then the connection closes. A client
    // that does not read it in time is cut off.
    socket->disconnect(this);
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { dispose(socket); });
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        dispose(socket);
        return;
    }
    QTimer::singleShot(kRetireTimeout, socket, [this, socket] {
        socket->abort();
        dispose(socket);
    });
}

bool Connections::listen(quint16 port, QString* error, bool* lacksPrivilege) {
    if (listener_->listen(QHostAddress::Any, port)) {
        return true;
    }
    if (error != nullptr) {
        *error = listener_->errorString();
    }
    if (lacksPrivilege != nullptr) {
        *lacksPrivilege = listener_->serverError() == QAbstractSocket::SocketAccessError;
    }
    return false;
}

void Connections::closeListener() {
    listener_->close();
}

bool Connections::isListening() const {
    return listener_->isListening();
}

quint16 Connections::listenerPort() const {
    return listener_->isListening() ? listener_->serverPort() : 0;
}

QByteArray Connections::peerAddress(Slot slot) const {
    if (slot < kFirstSlot || slot > kLastSlot) {
        return {};
    }
    const QTcpSocket* socket = links_[static_cast<std::size_t>(slot)].socket;
    return socket != nullptr ? peerText(*socket) : QByteArray();
}

quint64 Connections::connectionId(Slot slot) const {
    if (!SlotTable::isClientSlot(slot)) {
        return 0;
    }
    const Link& link = links_[static_cast<std::size_t>(slot)];
    return link.socket != nullptr ? link.id : 0;
}

bool Connections::isBotConnection(Slot slot) const {
    if (!SlotTable::isClientSlot(slot) || !botPort_) {
        return false;
    }
    const QTcpSocket* socket = links_[static_cast<std::size_t>(slot)].socket;
    const quint16 port = botPort_();
    return socket != nullptr && port != 0 && socket->peerPort() == port &&
           plainPeer(*socket).isLoopback();
}

Slot Connections::allocateSlot() {
    Slot chosen = 0;
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        if (slots_[slot].slotFree == kYes) {
            chosen = slot;
        }
    }
    if (chosen != 0) {
        slots_[chosen].slotFree = kNo;
        slots_[chosen].room = 0;
    }
    return chosen;
}

void Connections::acceptPending() {
    while (listener_->hasPendingConnections()) {
        QTcpSocket* socket = listener_->nextPendingConnection();
        const Slot slot = socketsExist_ ? allocateSlot() : Slot{0};
        if (slot == 0) {
            // Every slot is in use: refuse this one and keep listening for later requests.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A new connection starts clean; nobody inherits the previous user's name.
        slots_[slot].userName.clear();
        slots_[slot].status.clear();
        attach(slot, socket);
        operatorLog_.append("New Connection From " + peerText(*socket));
    }
}

void Connections::attach(Slot slot, QTcpSocket* socket) {
    Link& link = links_[static_cast<std::size_t>(slot)];
    dropSocket(link);
    link.socket = socket;
    link.id = ++lastConnectionId_;
    link.framer.reset();
    link.reading = false;
    link.ending = false;
    link.held = false;
    link.leaveWaits = false;
    socket->setReadBufferSize(kReadAhead);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, kKernelSendBuffer);
    connect(socket, &QTcpSocket::readyRead, this, [this, slot, socket] { readFrom(slot, socket); });
    connect(socket, &QTcpSocket::disconnected, this,
            [this, slot, socket] { connectionEnded(slot, socket); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, slot, socket] {
        if (socket->state() != QAbstractSocket::ConnectedState) {
            connectionEnded(slot, socket);
        }
    });
}

void Connections::readFrom(Slot slot, QTcpSocket* socket) {
    Link& link = links_[static_cast<std::size_t>(slot)];
    if (link.socket != socket || link.reading) {
        return;
    }
    link.reading = true;
    ++reads_;
    int handled = 0;
    // A packet handler may yield, and during that yield this connection may end, Stop may
    // cut it, or another connection may take the slot: check before every read.
    while (link.socket == socket && !link.held) {
        if (handled == kPacketsPerTurn) {
            // A client that sends without pause would otherwise keep the loop here for as
            // long as it floods: the others get their turn before its next packets.
            QMetaObject::invokeMethod(
                this, [this, slot, socket] { readFrom(slot, socket); }, Qt::QueuedConnection);
            break;
        }
        if (!socket->isOpen()) {
            break; // cut off by the server: nothing is left to read
        }
        const QByteArray chunk = socket->read(link.framer.wanted());
        if (chunk.isEmpty()) {
            break;
        }
        qsizetype used = 0;
        switch (link.framer.feed(chunk, used)) {
        case StreamFramer::Outcome::NeedMore:
            break;
        case StreamFramer::Outcome::Discarded:
            socket->read(socket->bytesAvailable());
            break;
        case StreamFramer::Outcome::Packet:
            ++handled;
            if (packetHandler_) {
                packetHandler_(link.framer.takePacket(), slot);
            } else {
                link.framer.takePacket();
            }
            break;
        }
    }
    --reads_;
    if (link.socket == socket) {
        link.reading = false;
    }
}

void Connections::connectionEnded(Slot slot, QTcpSocket* socket) {
    Link& link = links_[static_cast<std::size_t>(slot)];
    if (link.socket != socket || link.ending) {
        return;
    }
    link.ending = true;
    // The leave broadcasts and yields, so it never runs inside one of the socket's own
    // signals: it is queued, and runs once.
    QMetaObject::invokeMethod(
        this, [this, slot, socket] { finishLeave(slot, socket); }, Qt::QueuedConnection);
}

void Connections::finishLeave(Slot slot, QTcpSocket* socket) {
    Link& link = links_[static_cast<std::size_t>(slot)];
    if (link.socket != socket) {
        return;
    }
    if (link.held) {
        link.leaveWaits = true; // resumeReading handles what is left, then the leave runs
        return;
    }
    readFrom(slot, socket); // what arrived before the close is still handled
    if (link.socket != socket) {
        return;
    }
    if (link.held) {
        link.leaveWaits = true; // a packet read just now holds the slot again
        return;
    }
    if (leaveHandler_) {
        leaveHandler_(slot);
    } else {
        closeSlot(slot);
        slots_[slot].slotFree = kYes;
    }
}

void Connections::holdReading(Slot slot) {
    if (SlotTable::isClientSlot(slot)) {
        links_[static_cast<std::size_t>(slot)].held = true;
    }
}

void Connections::resumeReading(Slot slot) {
    if (!SlotTable::isClientSlot(slot)) {
        return;
    }
    Link& link = links_[static_cast<std::size_t>(slot)];
    if (!link.held) {
        return;
    }
    link.held = false;
    QTcpSocket* socket = link.socket;
    if (socket == nullptr) {
        return;
    }
    // Queued: the caller may be deep in a handler, and the packets that waited are handled as
    // if they had just arrived.
    QMetaObject::invokeMethod(
        this,
        [this, slot, socket] {
            Link& current = links_[static_cast<std::size_t>(slot)];
            if (current.socket != socket || current.held) {
                return;
            }
            if (std::exchange(current.leaveWaits, false)) {
                finishLeave(slot, socket);
            } else {
                readFrom(slot, socket);
            }
        },
        Qt::QueuedConnection);
}

bool Connections::isConnected(Slot slot) const {
    if (!SlotTable::isClientSlot(slot)) {
        return false;
    }
    const Link& link = links_[static_cast<std::size_t>(slot)];
    return link.socket && !link.ending && link.socket->state() == QAbstractSocket::ConnectedState;
}

void Connections::sendToSlot(Slot slot, const QByteArray& payload) {
    if (!isConnected(slot)) {
        return;
    }
    QTcpSocket* socket = links_[static_cast<std::size_t>(slot)].socket;
    // A broadcast hands every slot the same payload: frame and mask it once, and let every
    // slot share the result.
    if (payload != lastPayload_ || lastFrame_.isEmpty()) {
        lastPayload_ = payload;
        lastFrame_ = messages::frame(payload);
        lastSentLine_ = "Sent: " + maskPassword(payload);
    }
    sendFrame(*socket, lastFrame_);
    packetLog_.append(lastSentLine_);
    if (socket->bytesToWrite() > kMaxPendingOutput) {
        // The client stopped reading: cut it off and let the leave handling run.
        connectionEnded(slot, socket);
        socket->abort();
    }
}

void Connections::closeSlot(Slot slot) {
    if (SlotTable::isClientSlot(slot)) {
        dropSocket(links_[static_cast<std::size_t>(slot)]);
    }
}

void Connections::dropSocket(Link& link) {
    link.framer.reset();
    link.reading = false;
    link.held = false;
    link.leaveWaits = false;
    if (QTcpSocket* socket = link.socket) {
        link.socket = nullptr;
        socket->disconnect(this);
        socket->abort();
        dispose(socket);
    }
}

void Connections::dispose(QTcpSocket* socket) {
    if (std::find(disposed_.begin(), disposed_.end(), socket) == disposed_.end()) {
        disposed_.emplace_back(socket);
    }
    if (!sweepQueued_) {
        sweepQueued_ = true;
        QTimer::singleShot(0, this, &Connections::sweep);
    }
}

void Connections::sweep() {
    if (reads_ > 0 || yieldDepth() > 0) {
        QTimer::singleShot(1, this, &Connections::sweep);
        return;
    }
    sweepQueued_ = false;
    for (const QPointer<QTcpSocket>& socket : std::exchange(disposed_, {})) {
        delete socket.data();
    }
}

} // namespace zarvel
