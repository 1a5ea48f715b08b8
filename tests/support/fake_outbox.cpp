/*
 * Records payloads in sending order instead of sending them, so tests can read them back per slot,
 * with connection flags and a broadcast budget they can set.
 */
#include "fake_outbox.h"

#include <utility>

namespace zarvel::testing {

void FakeOutbox::sendToSlot(Slot slot, const QByteArray& payload) {
    if (isConnected(slot)) {
        sent.push_back(Sent{slot, payload});
    }
}

bool FakeOutbox::isConnected(Slot slot) const {
    return SlotTable::isClientSlot(slot) && connected.at(static_cast<std::size_t>(slot));
}

void FakeOutbox::closeSlot(Slot slot) {
    if (SlotTable::isClientSlot(slot)) {
        connected.at(static_cast<std::size_t>(slot)) = false;
    }
    closed.push_back(slot);
}

bool FakeOutbox::payForBroadcast(Slot /*payer*/, const QByteArray& payload) {
    const qint64 frame = payload.size() + 4;
    // A negative budget means no limit. With 20, a 10-byte payload costs 14 and leaves 6; a
    // refused one costs nothing.
    if (broadcastBudget >= 0 && frame > broadcastBudget) {
        return false;
    }
    broadcastBudget -= broadcastBudget >= 0 ? frame : 0;
    return true;
}

void FakeOutbox::runWaiting() {
    // The list is emptied first, so work queued by a callback waits for the next call.
    for (const std::function<void()>& then : std::exchange(waiting, {})) {
        then();
    }
}

std::vector<QByteArray> FakeOutbox::to(Slot slot) const {
    std::vector<QByteArray> payloads;
    for (const Sent& s : sent) {
        if (s.slot == slot) {
            payloads.push_back(s.payload);
        }
    }
    return payloads;
}

} // namespace zarvel::testing
