/*
 * Wires the listener, three timers and the thread's event dispatcher to the methods that accept,
 * read, end and flush connections, undoes that on destruction, and answers questions about one
 * slot. The queries check the slot first, so a bad one gets an empty, zero or false answer instead
 * of an access outside links_. They read the Link that attach filled in; its address, id and times
 * outlive the connection, so a null transport is what marks them as stale.
 */
#include "connections.h"

#include "event_yield.h"
#include "monotonic_clock.h"
#include "timer.h"
#include "transport.h"

#include <QAbstractEventDispatcher>
#include <QTcpServer>

namespace zarvel {

// world_ and exempt_ are built from limits_, which works because limits_ is declared ahead of them
// in the class: members are initialised in declaration order, not in the order of this list.
Connections::Connections(SlotTable& slots, LineLog& operatorLog, LineLog& packetLog,
                         QObject* parent)
    : QObject(parent)
    , slots_(slots)
    , operatorLog_(operatorLog)
    , packetLog_(packetLog)
    , listener_(new QTcpServer(this))
    , world_(limits_.worldByteRate, limits_.worldByteBurst, monotonicMs())
    , exempt_(limits_.exempt)
    , wakeTimer_(new Timer(this))
    , stallTimer_(new Timer(this))
    , gatherTimer_(new Timer(this)) {
    connect(listener_, &QTcpServer::newConnection, this, &Connections::acceptPending);
    // Named, so that a test on a clock of its own can drive it.
    wakeTimer_->setObjectName(QStringLiteral("wake"));
    wakeTimer_->setSingleShot(true);
    wakeTimer_->setTimerType(Qt::PreciseTimer);
    connect(wakeTimer_, &Timer::timeout, this, &Connections::wake);
    stallTimer_->setObjectName(QStringLiteral("stall"));
    stallTimer_->setInterval(kStallCheckMs);
    connect(stallTimer_, &Timer::timeout, this, &Connections::endStalled);
    // The stall timer repeats from here on; the other two are single shot and stay idle until
    // something starts them.
    stallTimer_->start();
    // The probe captures this and is registered under it, so the destructor has to take it out
    // again.
    addReadyProbe(this, [this] { return ready_.inputArrived(); });
    gatherTimer_->setObjectName(QStringLiteral("gather"));
    gatherTimer_->setSingleShot(true);
    gatherTimer_->setTimerType(Qt::PreciseTimer);
    gatherTimer_->setInterval(kMaxGatherMs);
    connect(gatherTimer_, &Timer::timeout, this, &Connections::flushGathered);
    // A turn ends when the loop is about to wait, or when a pass of the loop begins that is not
    // a yield (a loop that never waits, or one a test drives).
    if (QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance(thread())) {
        connect(loop, &QAbstractEventDispatcher::aboutToBlock, this, &Connections::flushGathered);
        connect(loop, &QAbstractEventDispatcher::awake, this, [this] {
            // A pass run inside a yield also emits awake; flushing there would split what one turn
            // gathers into several writes.
            if (yieldDepth() == 0) {
                flushGathered();
            }
        });
    }
}

// dropTransport only queues a transport in disposed_, and the sweep that would empty the list
// cannot run once this object is gone, so the list is deleted here, while the members are still
// alive. An entry that was deleted earlier has become a null QPointer, and deleting null does
// nothing.
Connections::~Connections() {
    removeReadyProbe(this);
    for (Link& link : links_) {
        dropTransport(link);
    }
    for (const QPointer<Transport>& transport : disposed_) {
        delete transport.data();
    }
}

// world_ and exempt_ hold values derived from limits_, so they are renewed with it. The
// per-address and eviction limits are read from limits_ at each admission and need no such step.
void Connections::setLimits(const Limits& limits) {
    limits_ = limits;
    world_.setLimits(limits.worldByteRate, limits.worldByteBurst, monotonicMs());
    exempt_ = AddressList(limits.exempt);
}

// Asks the transport itself, so callers that are about to abort it take the text first.
QByteArray Connections::peerText(const Transport& transport) {
    return plainAddress(transport.peerAddress()).toString().toLatin1();
}

bool Connections::listen(quint16 port, QString* error, bool* lacksPrivilege) {
    if (listener_->listen(QHostAddress::Any, port)) {
        // Lets a yield notice a waiting newcomer as well as input on existing connections.
        ready_.add(listener_->socketDescriptor());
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
    // Must come before close(), after which the listener no longer knows its descriptor and the
    // entry could not be found.
    ready_.remove(listener_->socketDescriptor());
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
    // As read at the acceptance: a transport may forget its peer once the connection has closed,
    // and the leave still names it.
    const Link& link = linkOf(slot);
    return link.transport != nullptr ? link.address.toString().toLatin1() : QByteArray();
}

QByteArray Connections::transportKind(Slot slot) const {
    if (slot < kFirstSlot || slot > kLastSlot) {
        return {};
    }
    const Transport* transport = linkOf(slot).transport;
    return transport != nullptr ? transport->kind() : QByteArray();
}

// Ids count up from 1 and are not reused, so 0 can only mean no connection, and a changed id tells
// a caller that the slot has passed to another one.
quint64 Connections::connectionId(Slot slot) const {
    if (!SlotTable::isClientSlot(slot)) {
        return 0;
    }
    const Link& link = linkOf(slot);
    return link.transport != nullptr ? link.id : 0;
}

bool Connections::isBotConnection(Slot slot) const {
    if (!SlotTable::isClientSlot(slot)) {
        return false;
    }
    const Link& link = linkOf(slot);
    // A settled answer is given even after the transport has gone, until attach resets it for the
    // next connection. While it is Unknown this const query asks the test each time and stores
    // nothing.
    if (link.own != Own::Unknown || link.transport == nullptr) {
        return link.own == Own::Yes;
    }
    return ownClient_ && ownClient_(link.address, link.transport->peerPort());
}

// A yes is stored whatever settle says. With settle false, a no leaves the link Unknown and the
// next call asks again, so an early look cannot brand the bot a stranger.
bool Connections::isOwnClient(Link& link, bool settle) {
    if (link.own == Own::Unknown && link.transport != nullptr) {
        // Settled when the connection's first packet is due: by then the bot's own socket
        // knows its port, which it may not while its connection is still coming up.
        const bool own = ownClient_ && ownClient_(link.address, link.transport->peerPort());
        if (own || settle) {
            link.own = own ? Own::Yes : Own::No;
        }
        return own;
    }
    return link.own == Own::Yes;
}

bool Connections::isConnected(Slot slot) const {
    if (!SlotTable::isClientSlot(slot)) {
        return false;
    }
    const Link& link = linkOf(slot);
    // A transport stays in its link until the queued leave has run, so having one is not enough:
    // the state and the transport must both still report a connection.
    return link.transport && link.state.isConnected() && link.transport->isConnected();
}

qint64 Connections::connectedForMs(Slot slot) const {
    if (!SlotTable::isClientSlot(slot)) {
        return 0;
    }
    const Link& link = linkOf(slot);
    return link.transport != nullptr ? monotonicMs() - link.connectedAtMs : 0;
}

// Equals connectedForMs until idleSinceMs first moves, as attach sets both times from one reading
// of the clock.
qint64 Connections::idleForMs(Slot slot) const {
    if (!SlotTable::isClientSlot(slot)) {
        return 0;
    }
    const Link& link = linkOf(slot);
    return link.transport != nullptr ? monotonicMs() - link.idleSinceMs : 0;
}

} // namespace zarvel
