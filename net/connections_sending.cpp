// Sending: one payload framed once for all the slots a broadcast reaches and listed once in the
// packet viewer, gathered per connection and written once a turn, and a connection cut off when
// its peer stops taking what is sent.

#include "connections.h"

#include "event_yield.h"
#include "mask_password.h"
#include "monotonic_clock.h"
#include "text_escape.h"
#include "timer.h"
#include "transport.h"

#include <iterator>
#include <utility>

namespace zarvel {

void Connections::sendToSlot(Slot slot, const QByteArray& payload) {
    if (!isConnected(slot)) {
        return;
    }
    Link& link = linkOf(slot);
    Transport* transport = link.transport;
    // A broadcast hands every slot the same payload: frame and mask it once, and let every
    // slot share the result.
    if (payload != lastPacket_.payload()) {
        lastPacket_ = OutgoingPacket(payload);
        lastSentLine_.clear();
    }
    transport->send(lastPacket_);
    if (!link.gathered) {
        link.gathered = true;
        if (gathered_.empty()) {
            gatherTimer_->start();
        }
        gathered_.push_back(slot);
    }
    if (stats_ != nullptr) {
        ++stats_->packetsOut;
        stats_->bytesOut += static_cast<quint64>(payload.size() + kFrameBytes);
    }
    if (packetLog_.isEnabled()) {
        listSent(payload);
    }
    // What waits for the peer counts whether it is still gathered or already buffered.
    const qint64 pending = transport->bytesPending();
    if (pending > kMaxPendingOutput) {
        // The client stopped reading, or reads too slowly: cut it off and let the leave
        // handling run; the leave's log line says who, from where and how far behind.
        connectionEnded(slot, transport, ConnectionEnd{ConnectionEnd::Cause::FellBehind, pending});
        transport->abort();
    }
}

void Connections::listSent(const QByteArray& payload) {
    // A broadcast is listed once, at its first receiver; a payload sent to one slot, each time.
    for (Broadcasting& under : broadcasting_) {
        if (under.payload == payload) {
            if (under.listed) {
                return;
            }
            under.listed = true;
            break;
        }
    }
    if (lastSentLine_.isEmpty()) {
        lastSentLine_ = "Sent: " + maskPassword(payload);
    }
    packetLog_.append(lastSentLine_);
}

void Connections::broadcastEnded(const QByteArray& payload) {
    for (auto under = broadcasting_.rbegin(); under != broadcasting_.rend(); ++under) {
        if (under->payload == payload) {
            broadcasting_.erase(std::next(under).base());
            return;
        }
    }
}

void Connections::flushGathered() {
    if (gathered_.empty()) {
        return;
    }
    gatherTimer_->stop();
    for (const Slot slot : std::exchange(gathered_, {})) {
        Link& link = linkOf(slot);
        link.gathered = false;
        if (Transport* transport = link.transport) {
            transport->flush();
        }
    }
}

void Connections::broadcastStarted(const QByteArray& payload) {
    broadcasting_.push_back(Broadcasting{payload, false});
    // What every receiver is about to be sent, its frame included; a broadcast that a packet's
    // handler starts is its sender's, one that other work starts in the handler's yields is not.
    // One paid for before it started (payForBroadcast) is not charged again.
    const bool paid = paidAhead_ == payload;
    paidAhead_.reset();
    const Slot sender = sender_.depth == yieldDepth() ? sender_.slot : Slot{0};
    if (!paid) {
        world_.charge(sender, payload.size() + kFrameBytes, monotonicMs());
    }
    if (broadcastWatcher_) {
        broadcastWatcher_(payload);
    }
}

} // namespace zarvel
