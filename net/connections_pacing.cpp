// Pacing of work that sends much: a broadcast paid for from the world's budget before it is
// sent, what is sent to one connection alone held back while its peer has much unread, and the
// work that waits for either, which the wake timer comes back to.

#include "connections.h"

#include "monotonic_clock.h"
#include "transport.h"

#include <algorithm>
#include <utility>

namespace zarvel {
namespace {

// How often waiting work looks again: for room to send, which no event announces, and at the
// longest for the world's budget, so that work whose connection has gone (and whose leave waits
// for it) ends soon.
constexpr qint64 kRoomPollMs = 10;
constexpr qint64 kLongestWaitMs = 50;

} // namespace

bool Connections::payForBroadcast(Slot payer, const QByteArray& payload) {
    if (!isConnected(payer) || isOwnClient(linkOf(payer))) {
        return true; // the bot is never paced, and a broadcast of nobody's is the world's
    }
    const qint64 bytes = payload.size() + kFrameBytes;
    const qint64 now = monotonicMs();
    if (world_.broadcastWaitMs(payer, bytes, now) > 0) {
        return false;
    }
    world_.charge(payer, bytes, now);
    paidAhead_ = payload;
    return true;
}

void Connections::whenPayable(Slot payer, const QByteArray& payload,
                              const std::function<void()>& then) {
    await(payer, payload.size() + kFrameBytes, then);
}

bool Connections::hasRoomToSend(Slot slot) const {
    return !isConnected(slot) || linkOf(slot).transport->bytesPending() <= kRoomToSend;
}

void Connections::whenRoomToSend(Slot slot, const std::function<void()>& then) {
    await(slot, 0, then);
}

void Connections::await(Slot slot, qint64 broadcastBytes, std::function<void()> then) {
    if (!SlotTable::isClientSlot(slot) || linkOf(slot).transport == nullptr) {
        then();
        return;
    }
    Link& link = linkOf(slot);
    // One wait at a time for a connection; one of the slot's previous connection is dropped.
    Q_ASSERT(!link.waiting || link.waitingFor != link.id);
    link.waiting = std::move(then);
    link.waitingBytes = broadcastBytes;
    link.waitingFor = link.id;
    scheduleWake(waitingMs(slot));
}

qint64 Connections::waitingMs(Slot slot) {
    if (!isConnected(slot)) {
        return 0;
    }
    const Link& link = linkOf(slot);
    if (link.waitingBytes == 0) {
        return hasRoomToSend(slot) ? 0 : kRoomPollMs;
    }
    if (isOwnClient(linkOf(slot))) {
        return 0;
    }
    return std::min(world_.broadcastWaitMs(slot, link.waitingBytes, monotonicMs()), kLongestWaitMs);
}

bool Connections::visitWaiting(Slot slot) {
    Link& link = linkOf(slot);
    if (!link.waiting) {
        return false;
    }
    if (link.transport == nullptr || link.id != link.waitingFor) {
        link.waiting = nullptr; // its connection is gone, and the slot's next one owes nothing
        return false;
    }
    if (const qint64 wait = waitingMs(slot); wait > 0) {
        scheduleWake(wait);
        return true;
    }
    // The work sets up its next wait itself, if it has one.
    std::exchange(link.waiting, nullptr)();
    return true;
}

} // namespace zarvel
