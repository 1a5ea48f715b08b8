// Reading and pacing: packets taken from a connection while its turn and its budget last, the
// wake timer that comes back to those left with data unread (and to work that waits to send,
// connections_pacing.cpp), and the holds of handlers whose work finishes later.

#include "connections.h"

#include "event_yield.h"
#include "monotonic_clock.h"
#include "stream_framer.h"
#include "timer.h"
#include "transport.h"

#include <algorithm>
#include <utility>

namespace zarvel {

using Phase = ConnectionState::Phase;
using Next = ConnectionState::Next;

void Connections::readFrom(Slot slot, Transport* transport) {
    Link& link = linkOf(slot);
    if (link.transport != transport || !link.state.dataArrived()) {
        return;
    }
    if (!PacketTurn::mayBegin()) {
        // Inside a yield inside a yield: what has arrived waits until the work above returns.
        link.state.turnOver();
        scheduleWake(1);
        return;
    }
    PacketTurn turn;
    // A packet handler may yield, and during that yield this connection may end, Stop may
    // cut it, a handler may hold it, or another connection may take the slot: check before
    // every read.
    while (link.transport == transport && link.state.phase() == Phase::Reading &&
           !link.state.held()) {
        if (!transport->hasInput()) {
            break; // nothing is left to read, or the server cut the connection off
        }
        if (!turn.mayGoOn(transport->atPacketStart())) {
            // Its turn is over, or a packet has started in this yield already: a client that
            // sends without pause would otherwise keep the loop here for as long as it floods,
            // and work that lets events run finishes however many flood.
            link.state.turnOver();
            scheduleWake(0);
            return;
        }
        const bool paced = !isOwnClient(link);
        if (transport->atPacketStart() && paced) {
            const qint64 now = monotonicMs();
            const qint64 own = link.budget.waitMs(now);
            // What the packet could cost the world: its length, or the most a packet may hold
            // when its length field has not all arrived.
            const qint64 known = transport->nextPacketLength();
            const qint64 length = known < 0 ? StreamFramer::kMaxPayload : known;
            const qint64 shared = own > 0 ? 0 : world_.waitMs(slot, length, now);
            if (own > 0 || shared > 0) {
                // Over its own budget, or over its share of the world's: the rest waits, in the
                // transport's bounded buffer and with the peer.
                link.state.budgetSpent();
                scheduleWake(std::max(own, shared));
                if (transport->peerHasClosed()) {
                    // With the read-ahead full, the close would only be seen once the backlog
                    // has been read at the paced rate: the leave is queued now instead.
                    connectionEnded(slot, transport);
                }
                return;
            }
            world_.reserve(slot, length, now);
        }
        Transport::Arrival arrival = transport->read();
        if (stats_ != nullptr) {
            stats_->bytesIn += static_cast<quint64>(arrival.bytes);
        }
        link.budget.chargeBytes(arrival.bytes + arrival.discarded);
        if (arrival.kind == Transport::Arrival::Kind::Discarded) {
            world_.settle(slot, monotonicMs());
        }
        if (arrival.kind == Transport::Arrival::Kind::Packet) {
            turn.packetStarted();
            link.budget.chargePacket();
            link.idleSinceMs = monotonicMs();
            if (stats_ != nullptr) {
                ++stats_->packetsIn;
            }
            if (packetHandler_) {
                const Sender outer = std::exchange(sender_, {paced ? slot : Slot{0}, yieldDepth()});
                packetHandler_(arrival.payload, slot);
                sender_ = outer;
            }
            if (yieldDepth() > 0) {
                // A packet handled in the yield of other work: its answers go out now, not when
                // that work ends.
                flushGathered();
            }
            if (linkOf(slot).transport == transport) {
                world_.settle(slot, monotonicMs());
            }
        }
    }
    if (link.transport == transport && link.state.phase() == Phase::Reading) {
        link.state.readEnded();
    }
}

void Connections::scheduleWake(qint64 delayMs) {
    if (!wakeTimer_->isActive() || wakeTimer_->remainingTime() > delayMs) {
        wakeTimer_->start(static_cast<int>(std::clamp<qint64>(delayMs, 0, qint64{60} * 1000)));
    }
}

void Connections::wake() {
    if (!PacketTurn::mayBegin()) {
        scheduleWake(1);
        return;
    }
    // Each wake begins one slot further on, so that in yields, where only one packet starts,
    // every waiting connection gets its turn.
    wakeFrom_ = wakeFrom_ % kSlotCount + 1;
    for (int i = 0; i < kSlotCount; ++i) {
        const auto slot = static_cast<Slot>((wakeFrom_ - 1 + i) % kSlotCount + 1);
        Link& link = linkOf(slot);
        if (visitWaiting(slot)) {
            continue; // its reading is held meanwhile
        }
        if (link.transport == nullptr || !link.state.awaitsWake()) {
            continue;
        }
        Transport* transport = link.transport;
        if (link.state.budgetRefilled() == Next::Leave) {
            finishLeave(slot, transport);
        } else {
            readFrom(slot, transport);
        }
    }
}

void Connections::holdReading(Slot slot) {
    if (SlotTable::isClientSlot(slot)) {
        linkOf(slot).state.hold();
    }
}

void Connections::resumeReading(Slot slot) {
    if (!SlotTable::isClientSlot(slot)) {
        return;
    }
    Link& link = linkOf(slot);
    Transport* transport = link.transport;
    if (!link.state.resume() || transport == nullptr) {
        return;
    }
    // Queued: the caller may be deep in a handler, and the packets that waited are handled as
    // if they had just arrived.
    QMetaObject::invokeMethod(
        this,
        [this, slot, transport] {
            Link& current = linkOf(slot);
            if (current.transport != transport || current.state.held()) {
                return;
            }
            if (current.state.resumed() == Next::Leave) {
                finishLeave(slot, transport);
            } else {
                readFrom(slot, transport);
            }
        },
        Qt::QueuedConnection);
}

} // namespace zarvel
