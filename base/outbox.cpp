/*
 * Sends a payload to the slots one after another and counts the connected ones. The event loop
 * runs between slots, so connections may come and go while a broadcast is under way.
 */
#include "outbox.h"

#include "event_yield.h"

namespace zarvel {

void broadcast(Outbox& out, const QByteArray& payload) {
    out.broadcastStarted(payload);
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        out.sendToSlot(slot, payload);
        yieldToEventLoop();
    }
    out.broadcastEnded(payload);
}

void broadcastLive(Outbox& out, const std::function<QByteArray()>& payload) {
    // The start and the end are told this first text, though later slots may get a newer one.
    const QByteArray first = payload();
    out.broadcastStarted(first);
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        if (out.isConnected(slot)) {
            out.sendToSlot(slot, payload());
        }
        yieldToEventLoop();
    }
    out.broadcastEnded(first);
}

int connectedCount(const Outbox& out) {
    int count = 0;
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        if (out.isConnected(slot)) {
            ++count;
        }
    }
    return count;
}

} // namespace zarvel
