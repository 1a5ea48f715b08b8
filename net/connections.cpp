#include "connections.h"

#include "event_yield.h"
#include "mask_password.h"
#include "messages.h"
#include "monotonic_clock.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace zarvel {
namespace {

// The peer's address as the operator reads it: dotted decimal for IPv4, also when it reached
// the dual-stack listener as an IPv4-mapped IPv6 address.
QByteArray peerText(const QTcpSocket& socket) {
    const QHostAddress address = socket.peerAddress();
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return (isV4 ? QHostAddress(v4).toString() : address.toString()).toLatin1();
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

// TCP keepalive with the server's own timing, so that a peer that vanished without a FIN does
// not hold its slot for the system's default of two hours and more.
void keepAlive(QTcpSocket& socket, int idle, int interval, int probes) {
    socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    const auto fd = static_cast<int>(socket.socketDescriptor());
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Whether the peer has closed or reset the connection, whatever is still unread.
bool peerHasClosed(const QTcpSocket& socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), IPPROTO_TCP, TCP_INFO, &info,
                     &size) != 0) {
        return true;
    }
    return info.tcpi_state != TCP_ESTABLISHED;
}

} // namespace

Connections::Connections(SlotTable& slots, LineLog& operatorLog, LineLog& packetLog,
                         QObject* parent)
    : QObject(parent)
    , slots_(slots)
    , operatorLog_(operatorLog)
    , packetLog_(packetLog)
    , listener_(new QTcpServer(this))
    , exempt_(limits_.exempt)
    , wakeTimer_(new QTimer(this)) {
    connect(listener_, &QTcpServer::newConnection, this, &Connections::acceptPending);
    wakeTimer_->setSingleShot(true);
    wakeTimer_->setTimerType(Qt::PreciseTimer);
    connect(wakeTimer_, &QTimer::timeout, this, &Connections::wake);
}

void Connections::setLimits(const Limits& limits) {
    limits_ = limits;
    exempt_ = AddressList(limits.exempt);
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
        slots_[slot].slotFree = true;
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
        link.waiting = false;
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
    // As read at the acceptance: a socket forgets its peer once the connection has closed, and
    // the leave still names it.
    const Link& link = links_[static_cast<std::size_t>(slot)];
    return link.socket != nullptr ? link.address.toString().toLatin1() : QByteArray();
}

quint64 Connections::connectionId(Slot slot) const {
    if (!SlotTable::isClientSlot(slot)) {
        return 0;
    }
    const Link& link = links_[static_cast<std::size_t>(slot)];
    return link.socket != nullptr ? link.id : 0;
}

bool Connections::isBotConnection(Slot slot) const {
    if (!SlotTable::isClientSlot(slot)) {
        return false;
    }
    const Link& link = links_[static_cast<std::size_t>(slot)];
    if (link.own != Own::Unknown || link.socket == nullptr) {
        return link.own == Own::Yes;
    }
    return ownClient_ && ownClient_(link.address, link.socket->peerPort());
}

Slot Connections::allocateSlot() {
    Slot chosen = 0;
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        if (slots_[slot].slotFree) {
            chosen = slot;
        }
    }
    if (chosen != 0) {
        slots_[chosen].slotFree = false;
        slots_[chosen].room = 0;
    }
    return chosen;
}

void Connections::acceptPending() {
    while (listener_->hasPendingConnections()) {
        QTcpSocket* socket = listener_->nextPendingConnection();
        if (!socketsExist_) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const QHostAddress peer = plainAddress(socket->peerAddress());
        if (admission_ && !admission_(peer)) {
            refuse(socket, "banned");
            continue;
        }
        const QByteArray why = refusal(peer);
        if (!why.isEmpty()) {
            refuse(socket, why);
            continue;
        }
        Slot slot = allocateSlot();
        if (slot == 0) {
            slot = evictForNewcomer();
        }
        if (slot == 0) {
            // Every slot is in use: refuse this one and keep listening for later requests.
            refuse(socket, "server full");
            continue;
        }
        // A new connection starts clean; nobody inherits the previous user's name.
        slots_[slot].userName.clear();
        slots_[slot].status.clear();
        attach(slot, socket);
        if (stats_ != nullptr) {
            ++stats_->connections;
        }
        operatorLog_.append("New Connection From " + peerText(*socket));
    }
}

QByteArray Connections::refusal(const QHostAddress& address) const {
    if (limits_.perAddress <= 0 || exempt_.contains(address)) {
        return {};
    }
    int from = 0;
    for (const Link& link : links_) {
        from += link.socket != nullptr && link.address == address ? 1 : 0;
    }
    return from >= limits_.perAddress ? QByteArrayLiteral("too many connections from this address")
                                      : QByteArray();
}

void Connections::refuse(QTcpSocket* socket, const QByteArray& reason) {
    const QByteArray address = peerText(*socket);
    socket->abort();
    socket->deleteLater();
    if (stats_ != nullptr) {
        ++stats_->refusedConnections;
    }
    logThrottled(address, "Refused connection from " + address + ": " + reason);
    Q_EMIT refused(address, reason);
}

void Connections::logThrottled(const QByteArray& address, const QByteArray& line) {
    if (refusalLog_.allow(address, monotonicMs())) {
        operatorLog_.append(line);
    }
}

bool Connections::isOwnClient(Link& link, bool settle) {
    if (link.own == Own::Unknown && link.socket != nullptr) {
        // Settled when the connection's first packet is due: by then the bot's own socket
        // knows its port, which it may not while its connection is still coming up.
        const bool own = ownClient_ && ownClient_(link.address, link.socket->peerPort());
        if (own || settle) {
            link.own = own ? Own::Yes : Own::No;
        }
        return own;
    }
    return link.own == Own::Yes;
}

Slot Connections::evictForNewcomer() {
    if (limits_.idleUnauthenticated <= 0) {
        return 0;
    }
    std::vector<IdleConnection> idle;
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        Link& link = links_[static_cast<std::size_t>(slot)];
        // A connection at work (a packet under way, a held check, a leave) is not idle.
        if (link.socket == nullptr || link.ending || link.reading || link.held ||
            !slots_[slot].userName.isEmpty() || isOwnClient(link, false)) {
            continue;
        }
        idle.push_back(IdleConnection{slot, link.idleSinceMs});
    }
    const Slot victim =
        chooseEviction(idle, monotonicMs(), qint64{limits_.idleUnauthenticated} * 1000);
    if (victim == 0) {
        return 0;
    }
    Link& link = links_[static_cast<std::size_t>(victim)];
    const QByteArray address = peerText(*link.socket);
    link.ending = true;
    logThrottled(address, "Closed idle connection from " + address + " for a newcomer");
    // A connection that never logged in leaves without a broadcast, so without a yield: the
    // slot is free again before the newcomer is placed.
    if (leaveHandler_) {
        leaveHandler_(victim, ConnectionEnd{ConnectionEnd::Cause::Evicted});
    } else {
        closeSlot(victim);
        slots_[victim].slotFree = true;
    }
    return allocateSlot();
}

void Connections::attach(Slot slot, QTcpSocket* socket) {
    Link& link = links_[static_cast<std::size_t>(slot)];
    dropSocket(link);
    link.socket = socket;
    link.id = ++lastConnectionId_;
    link.framer.reset();
    link.address = plainAddress(socket->peerAddress());
    link.idleSinceMs = monotonicMs();
    link.connectedAtMs = link.idleSinceMs;
    link.budget = ReadBudget(limits_, link.idleSinceMs);
    link.own = Own::Unknown;
    link.reading = false;
    link.ending = false;
    link.held = false;
    link.leaveWaits = false;
    link.waiting = false;
    link.end = {};
    socket->setReadBufferSize(kReadAhead);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, kKernelSendBuffer);
    keepAlive(*socket, kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes);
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
    if (yieldDepth() > kDeepestReadingYield) {
        // Inside a yield inside a yield: what has arrived waits until the work above returns.
        link.waiting = true;
        link.overBudget = false;
        scheduleWake(1);
        return;
    }
    const int turn = yieldDepth() == 0 ? kPacketsPerTurn : 1;
    link.reading = true;
    ++reads_;
    int handled = 0;
    // A packet handler may yield, and during that yield this connection may end, Stop may
    // cut it, or another connection may take the slot: check before every read.
    while (link.socket == socket && !link.held) {
        if (!socket->isOpen() || socket->bytesAvailable() == 0) {
            break; // nothing is left to read, or the server cut the connection off
        }
        if (handled == turn) {
            // A client that sends without pause would otherwise keep the loop here for as
            // long as it floods: the others get their turn before its next packets.
            link.waiting = true;
            link.overBudget = false;
            scheduleWake(0);
            break;
        }
        if (link.framer.atPacketStart() && yieldDepth() > 0 && startedInYield_ == yieldSerial()) {
            // One packet a yield: work that lets events run finishes however many flood.
            link.waiting = true;
            link.overBudget = false;
            scheduleWake(0);
            break;
        }
        if (link.framer.atPacketStart() && !isOwnClient(link)) {
            const qint64 wait = link.budget.waitMs(monotonicMs());
            link.overBudget = wait > 0;
            if (wait > 0) {
                // Over its budget: the rest waits, in Qt's bounded buffer and in the kernel.
                link.waiting = true;
                scheduleWake(wait);
                if (peerHasClosed(*socket)) {
                    // With Qt's buffer full, the close would only be seen once the backlog
                    // has been read at the paced rate: the leave comes now instead.
                    connectionEnded(slot, socket);
                }
                break;
            }
        }
        QByteArray chunk = socket->read(link.framer.wanted());
        if (stats_ != nullptr) {
            stats_->bytesIn += static_cast<quint64>(chunk.size());
        }
        qsizetype used = 0;
        StreamFramer::Outcome outcome = link.framer.feed(chunk, used);
        if (outcome == StreamFramer::Outcome::Discarded) {
            chunk += socket->read(socket->bytesAvailable());
        }
        link.budget.chargeBytes(chunk.size());
        if (outcome == StreamFramer::Outcome::Packet) {
            ++handled;
            startedInYield_ = yieldSerial();
            link.budget.chargePacket();
            link.idleSinceMs = monotonicMs();
            if (stats_ != nullptr) {
                ++stats_->packetsIn;
            }
            if (packetHandler_) {
                packetHandler_(link.framer.takePacket(), slot);
            } else {
                link.framer.takePacket();
            }
        }
    }
    --reads_;
    if (link.socket == socket) {
        link.reading = false;
    }
}

void Connections::scheduleWake(qint64 delayMs) {
    if (!wakeTimer_->isActive() || wakeTimer_->remainingTime() > delayMs) {
        wakeTimer_->start(static_cast<int>(std::clamp<qint64>(delayMs, 0, qint64{60} * 1000)));
    }
}

void Connections::wake() {
    if (yieldDepth() > kDeepestReadingYield) {
        scheduleWake(1);
        return;
    }
    // Each wake begins one slot further on, so that in yields, where only one packet starts,
    // every waiting connection gets its turn.
    wakeFrom_ = wakeFrom_ % kSlotCount + 1;
    for (int i = 0; i < kSlotCount; ++i) {
        const auto slot = static_cast<Slot>((wakeFrom_ - 1 + i) % kSlotCount + 1);
        Link& link = links_[static_cast<std::size_t>(slot)];
        if (!link.waiting || link.socket == nullptr || link.reading || link.held) {
            continue;
        }
        link.waiting = false;
        QTcpSocket* socket = link.socket;
        if (std::exchange(link.leaveWaits, false)) {
            finishLeave(slot, socket);
        } else {
            readFrom(slot, socket);
        }
    }
}

void Connections::connectionEnded(Slot slot, QTcpSocket* socket, ConnectionEnd end) {
    Link& link = links_[static_cast<std::size_t>(slot)];
    if (link.socket != socket || link.ending) {
        return;
    }
    link.ending = true;
    link.end = end;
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
    if (link.waiting && link.overBudget && !link.held) {
        // Whatever a client that has gone sent beyond its budget is dropped: there is nobody
        // left to slow down, and handling it would let a flooder spend a whole buffer at once
        // by closing, or hold its slot for as long as its backlog lasts.
        link.waiting = false;
    }
    if (link.held || link.waiting) {
        // A packet read just now holds the slot again, or some are left for later: the leave
        // comes after them.
        link.leaveWaits = true;
        return;
    }
    if (leaveHandler_) {
        leaveHandler_(slot, link.end);
    } else {
        closeSlot(slot);
        slots_[slot].slotFree = true;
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
    if (stats_ != nullptr) {
        ++stats_->packetsOut;
        stats_->bytesOut += static_cast<quint64>(lastFrame_.size());
    }
    packetLog_.append(lastSentLine_);
    if (socket->bytesToWrite() > kMaxPendingOutput) {
        // The client stopped reading: cut it off and let the leave handling run.
        connectionEnded(slot, socket,
                        ConnectionEnd{ConnectionEnd::Cause::FellBehind, socket->bytesToWrite()});
        socket->abort();
    }
}

void Connections::endConnection(Slot slot) {
    if (!SlotTable::isClientSlot(slot)) {
        return;
    }
    QTcpSocket* socket = links_[static_cast<std::size_t>(slot)].socket;
    if (socket != nullptr) {
        connectionEnded(slot, socket, ConnectionEnd{ConnectionEnd::Cause::ByServer});
        socket->abort();
    }
}

qint64 Connections::connectedForMs(Slot slot) const {
    if (!SlotTable::isClientSlot(slot)) {
        return 0;
    }
    const Link& link = links_[static_cast<std::size_t>(slot)];
    return link.socket != nullptr ? monotonicMs() - link.connectedAtMs : 0;
}

qint64 Connections::idleForMs(Slot slot) const {
    if (!SlotTable::isClientSlot(slot)) {
        return 0;
    }
    const Link& link = links_[static_cast<std::size_t>(slot)];
    return link.socket != nullptr ? monotonicMs() - link.idleSinceMs : 0;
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
    link.waiting = false;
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

void Connections::broadcastStarted(const QByteArray& payload) {
    if (broadcastWatcher_) {
        broadcastWatcher_(payload);
    }
}

} // namespace zarvel
