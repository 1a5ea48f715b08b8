// Accepting and admission: the accept sockets, the listener's new connections, who may take a
// slot, and the connection that makes room for a newcomer.

#include "connections.h"

#include "event_yield.h"
#include "monotonic_clock.h"
#include "tcp_transport.h"
#include "websocket_frames.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <limits>

namespace zarvel {

// Connections left in the slots are dropped without a leave. The flag is set last, and until then
// admit turns newcomers away.
void Connections::createAcceptSockets() {
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        dropTransport(linkOf(slot));
        slots_[slot].slotFree = true;
    }
    socketsExist_ = true;
}

// The loop runs on past the first match, so the last free slot wins: with 3 and 7 free it picks 7.
// The slot is marked taken before it is returned, so a second call cannot hand it out again.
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
    // One newConnection signal may stand for several waiting sockets, so the queue is drained.
    while (listener_->hasPendingConnections()) {
        QTcpSocket* socket = listener_->nextPendingConnection();
        // The socket is taken off the queue even when it is not wanted: a QTcpServer stops
        // accepting once too many are pending.
        if (!socketsExist_) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        admit(new TcpTransport(socket, kReadAhead, this));
    }
}

// The ban and the per-address limit are checked before allocateSlot, because a slot it returns is
// already marked in use and a refusal would have to give it back. Eviction comes last, so nobody
// loses a connection to a newcomer that would be refused anyway.
void Connections::admit(Transport* transport) {
    transport->setParent(this);
    // Checked here too, since a transport can be given to admit without passing through
    // acceptPending.
    if (!socketsExist_) {
        transport->abort();
        dispose(transport);
        return;
    }
    const QHostAddress peer = plainAddress(transport->peerAddress());
    if (admission_ && !admission_(peer)) {
        refuse(transport, "banned", websocket::kBanned, "banned");
        return;
    }
    const QByteArray why = refusal(peer);
    if (!why.isEmpty()) {
        refuse(transport, why, websocket::kPolicyViolation,
               "too many connections from your address");
        return;
    }
    Slot slot = allocateSlot();
    if (slot == 0) {
        slot = evictForNewcomer();
    }
    if (slot == 0) {
        // Every slot is in use: refuse this one and keep listening for later requests.
        refuse(transport, "server full", websocket::kTryAgainLater,
               "the world is full: try again later");
        return;
    }
    // A new connection starts clean; nobody inherits the previous user's name.
    slots_[slot].userName.clear();
    slots_[slot].status.clear();
    attach(slot, transport);
    if (stats_ != nullptr) {
        ++stats_->connections;
    }
    operatorLog_.append("New Connection From " + peerText(*transport));
}

// The newcomer is not attached yet and so not counted: with a limit of 3, two existing connections
// let it in and three refuse it. A limit of 0 or less turns the check off. Both addresses went
// through plainAddress, so an IPv4 peer matches its IPv4-mapped form.
QByteArray Connections::refusal(const QHostAddress& address) const {
    if (limits_.perAddress <= 0 || exempt_.contains(address)) {
        return {};
    }
    int from = 0;
    for (const Link& link : links_) {
        from += link.transport != nullptr && link.address == address ? 1 : 0;
    }
    return from >= limits_.perAddress ? QByteArrayLiteral("too many connections from this address")
                                      : QByteArray();
}

void Connections::refuse(Transport* transport, const QByteArray& reason, quint16 code,
                         const QByteArray& words) {
    // Read before the abort, after which the transport may have forgotten its peer; the words must
    // likewise go out first.
    const QByteArray address = peerText(*transport);
    transport->sayWhy(code, words);
    transport->abort();
    dispose(transport);
    if (stats_ != nullptr) {
        ++stats_->refusedConnections;
    }
    // Only the log line is throttled; the count and the signal happen for each refusal.
    logThrottled(address, "Refused connection from " + address + ": " + reason);
    Q_EMIT refused(address, reason);
}

void Connections::logThrottled(const QByteArray& address, const QByteArray& line) {
    // Refusals and evictions share this throttle, so a line of one kind can use up the allowance
    // of the other for that address.
    if (refusalLog_.allow(address, monotonicMs())) {
        operatorLog_.append(line);
    }
}

Slot Connections::evictForNewcomer() {
    if (limits_.idleUnauthenticated <= 0 && limits_.loginDeadline <= 0) {
        return 0;
    }
    std::vector<IdleConnection> idle;
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        Link& link = linkOf(slot);
        // A connection at work (a packet under way, a held check, a leave) is not idle.
        if (link.transport == nullptr || !link.state.isQuiet() ||
            !slots_[slot].userName.isEmpty() || isOwnClient(link, false)) {
            continue;
        }
        idle.push_back(IdleConnection{slot, link.idleSinceMs, link.connectedAtMs});
    }
    const qint64 now = monotonicMs();
    // Limits are in seconds, the clock in milliseconds: 60 becomes 60000. With the idle rule off,
    // the maximum is a wait no connection reaches, which leaves the login deadline to decide.
    const qint64 idleMs = limits_.idleUnauthenticated > 0
                              ? qint64{limits_.idleUnauthenticated} * 1000
                              : std::numeric_limits<qint64>::max();
    const Slot victim =
        chooseEviction(idle, now, idleMs, qint64{std::max(0, limits_.loginDeadline)} * 1000);
    if (victim == 0) {
        return 0;
    }
    Link& link = linkOf(victim);
    const QByteArray address = peerText(*link.transport);
    // Worked out before runLeave, while the link still describes the victim; it uses the same
    // threshold as the choice, so the log names the rule that applied.
    const bool wasIdle = now - link.idleSinceMs >= idleMs;
    link.state.evicted();
    link.end = ConnectionEnd{ConnectionEnd::Cause::Evicted};
    logThrottled(address, wasIdle ? "Closed idle connection from " + address + " for a newcomer"
                                  : "Closed connection from " + address +
                                        " for a newcomer: not logged in within " +
                                        QByteArray::number(limits_.loginDeadline) + " s");
    {
        // The newcomer takes the slot as soon as this leave returns.
        const NoYield noYield;
        // The leave frees the slot. A yield inside it could admit another connection, which would
        // take the slot before the newcomer this was done for.
        runLeave(victim);
    }
    // Goes through allocateSlot rather than returning victim, so the slot is marked taken and its
    // room reset; should none have come free, the 0 makes admit refuse the newcomer.
    return allocateSlot();
}

void Connections::attach(Slot slot, Transport* transport) {
    Link& link = linkOf(slot);
    // Anything still in the link goes first, which also brings its state to disposed before
    // accepted() starts it anew.
    dropTransport(link);
    link.transport = transport;
    link.state.accepted();
    link.id = ++lastConnectionId_;
    link.address = plainAddress(transport->peerAddress());
    link.idleSinceMs = monotonicMs();
    link.connectedAtMs = link.idleSinceMs;
    link.budget = ReadBudget(limits_, link.idleSinceMs);
    link.own = Own::Unknown;
    // What the world's budget holds for this slot belongs to the previous connection, as do the
    // end and stall time cleared below.
    world_.forget(slot, link.idleSinceMs);
    link.end = {};
    link.stalledSinceMs = 0;
    ready_.add(transport->descriptor());
    // The handlers carry the transport as well as the slot, because a slot is reused:
    // connectionEnded compares it with the link's own and ignores a signal from an earlier
    // connection.
    connect(transport, &Transport::dataArrived, this,
            [this, slot, transport] { readFrom(slot, transport); });
    connect(transport, &Transport::closed, this,
            [this, slot, transport] { connectionEnded(slot, transport); });
}

} // namespace zarvel
