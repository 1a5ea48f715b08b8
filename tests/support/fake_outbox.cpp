/*
 * Keeps the sends and closes that code under test asks for, so that a test can look at them
 * afterwards. A send to a slot that is not connected leaves no record.
 */
#include "fake_outbox.h"

namespace zarvel::testing {

void FakeOutbox::sendToSlot(Slot slot, const QByteArray& payload) {
    if (isConnected(slot)) {
        sent.push_back(Sent{slot, payload});
    }
}

bool FakeOutbox::isConnected(Slot slot) const {
    // The slot test comes first because at() throws on an index outside the array.
    return SlotTable::isClientSlot(slot) && connected.at(static_cast<std::size_t>(slot));
}

void FakeOutbox::closeSlot(Slot slot) {
    if (SlotTable::isClientSlot(slot)) {
        connected.at(static_cast<std::size_t>(slot)) = false;
    }
    closed.push_back(slot);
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
