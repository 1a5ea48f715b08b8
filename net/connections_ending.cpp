// Ending: a connection that closes or is cut off, its leave, Stop, and the deletion of dropped
// transports once nothing of the server is on the stack.

#include "connections.h"

#include "event_yield.h"
#include "monotonic_clock.h"
#include "timer.h"
#include "transport.h"

#include <QTimer>

#include <algorithm>
#include <utility>

namespace zarvel {

using Next = ConnectionState::Next;

void Connections::connectionEnded(Slot slot, Transport* transport, ConnectionEnd end) {
    Link& link = linkOf(slot);
    if (link.transport != transport || !link.state.peerClosed()) {
        return;
    }
    const qint64 stalledMs = link.stalledSinceMs != 0 ? monotonicMs() - link.stalledSinceMs : 0;
    if (end.cause == ConnectionEnd::Cause::PeerClosed &&
        stalledMs >= kStallMs - qint64{2} * kStallCheckMs) {
        // The kernel's own user timeout came first, as it may, by a check or two.
        end = ConnectionEnd{.cause = ConnectionEnd::Cause::Stalled, .stalledMs = stalledMs};
    }
    link.end = std::move(end);
    // The leave broadcasts and yields, so it never runs inside one of the transport's own
    // signals: it is queued, and runs once.
    QMetaObject::invokeMethod(
        this, [this, slot, transport] { finishLeave(slot, transport); }, Qt::QueuedConnection);
}

void Connections::finishLeave(Slot slot, Transport* transport) {
    Link& link = linkOf(slot);
    if (link.transport != transport) {
        return;
    }
    readFrom(slot, transport); // what arrived before the close is still handled
    if (link.transport != transport) {
        return;
    }
    if (link.state.leaveDue()) {
        runLeave(slot);
    }
}

void Connections::runLeave(Slot slot) {
    Link& link = linkOf(slot);
    Transport* leaving = link.transport;
    if (leaveHandler_) {
        leaveHandler_(slot, link.end);
    } else {
        closeSlot(slot);
        slots_[slot].slotFree = true;
    }
    if (link.transport == leaving) {
        link.state.leaveDone();
        dropTransport(link);
    }
}

void Connections::endConnection(Slot slot, ConnectionEnd end) {
    if (!SlotTable::isClientSlot(slot)) {
        return;
    }
    Transport* transport = linkOf(slot).transport;
    if (transport != nullptr) {
        connectionEnded(slot, transport, std::move(end));
        transport->abort();
    }
}

void Connections::sayWhy(Slot slot, quint16 code, const QByteArray& words) {
    if (SlotTable::isClientSlot(slot) && linkOf(slot).transport != nullptr) {
        linkOf(slot).transport->sayWhy(code, words);
    }
}

void Connections::closeSlot(Slot slot) {
    if (SlotTable::isClientSlot(slot)) {
        dropTransport(linkOf(slot));
    }
}

void Connections::dropTransport(Link& link) {
    link.state.disposed();
    world_.forget(static_cast<Slot>(&link - links_.data()), monotonicMs());
    if (Transport* transport = link.transport) {
        link.transport = nullptr;
        ready_.remove(transport->descriptor());
        transport->disconnect(this);
        transport->abort();
        dispose(transport);
    }
}

void Connections::destroyAcceptSockets() {
    socketsExist_ = false;
    for (Link& link : links_) {
        Transport* transport = link.transport;
        link.transport = nullptr;
        link.state.disposed();
        world_.forget(static_cast<Slot>(&link - links_.data()), monotonicMs());
        if (transport != nullptr) {
            ready_.remove(transport->descriptor());
            retire(transport);
        }
    }
}

void Connections::retire(Transport* transport) {
    // What was already sent still reaches the client; then the connection closes. A client
    // that does not read it in time is cut off.
    transport->disconnect(this);
    connect(transport, &Transport::closed, this, [this, transport] { dispose(transport); });
    transport->closeAfterSending();
    if (transport->isClosed()) {
        dispose(transport);
        return;
    }
    singleShot(kRetireTimeout, transport, [this, transport] {
        transport->abort();
        dispose(transport);
    });
}

void Connections::endStalled() {
    const qint64 now = monotonicMs();
    const qint64 sinceLastLook = lastStallCheckMs_ == 0 ? kStallCheckMs : now - lastStallCheckMs_;
    lastStallCheckMs_ = now;
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        Link& link = linkOf(slot);
        Transport* transport = link.transport;
        if (transport == nullptr || !transport->isConnected()) {
            continue;
        }
        if (const qint64 underWay = transport->overduePacketMs(now);
            underWay > 0 && slots_[slot].userName.isEmpty() && !isOwnClient(link, false)) {
            // It never logged in, and trickles a message that should long have been whole:
            // half a packet keeps no slot for ever.
            connectionEnded(
                slot, transport,
                ConnectionEnd{.cause = ConnectionEnd::Cause::Unfinished, .stalledMs = underWay});
            transport->abort();
            continue;
        }
        const std::optional<AckState> ack = transport->ackState();
        if (!ack) {
            continue;
        }
        link.stalledSinceMs = stalledSince(link.stalledSinceMs, *ack, now, sinceLastLook);
        if (link.stalledSinceMs != 0 && now - link.stalledSinceMs >= kStallMs) {
            // The peer vanished with bytes waiting for it: nothing will ever take them.
            connectionEnded(slot, transport,
                            ConnectionEnd{.cause = ConnectionEnd::Cause::Stalled,
                                          .unsentBytes = transport->bytesPending(),
                                          .stalledMs = now - link.stalledSinceMs});
            transport->abort();
        }
    }
}

void Connections::dispose(Transport* transport) {
    if (std::find(disposed_.begin(), disposed_.end(), transport) == disposed_.end()) {
        disposed_.emplace_back(transport);
    }
    if (!sweepQueued_) {
        sweepQueued_ = true;
        QTimer::singleShot(0, this, &Connections::sweep);
    }
}

void Connections::sweep() {
    if (!maySweep()) {
        singleShot(1, this, &Connections::sweep);
        return;
    }
    sweepQueued_ = false;
    for (const QPointer<Transport>& transport : std::exchange(disposed_, {})) {
        delete transport.data();
    }
}

} // namespace zarvel
