#pragma once

#include "outbox.h"

#include <QByteArray>

#include <array>
#include <functional>
#include <vector>

namespace zarvel::testing {

// Records what every slot was sent, in order, instead of using sockets.
class FakeOutbox : public Outbox {
public:
    struct Sent {
        Slot slot;
        QByteArray payload;
    };

    void sendToSlot(Slot slot, const QByteArray& payload) override;
    bool isConnected(Slot slot) const override;
    void closeSlot(Slot slot) override;
    quint16 listenerPort() const override { return port; }
    QByteArray peerAddress(Slot slot) const override {
        return addresses.at(static_cast<std::size_t>(slot));
    }
    void holdReading(Slot slot) override {
        held.at(static_cast<std::size_t>(slot)) = true;
        ++holds;
    }
    void resumeReading(Slot slot) override { held.at(static_cast<std::size_t>(slot)) = false; }
    quint64 connectionId(Slot slot) const override {
        return ids.at(static_cast<std::size_t>(slot));
    }
    bool isBotConnection(Slot slot) const override { return slot == botSlot; }
    bool payForBroadcast(Slot payer, const QByteArray& payload) override;
    void whenPayable(Slot /*payer*/, const QByteArray& /*payload*/,
                     const std::function<void()>& then) override {
        waiting.push_back(then);
    }
    bool hasRoomToSend(Slot slot) const override {
        return !isConnected(slot) || !noRoom.at(static_cast<std::size_t>(slot));
    }
    void whenRoomToSend(Slot /*slot*/, const std::function<void()>& then) override {
        waiting.push_back(then);
    }
    // Runs what waited for the budget or for room, once each: what still cannot go on waits
    // again.
    void runWaiting();

    // A new connection on the slot.
    void connect(Slot slot) {
        connected.at(static_cast<std::size_t>(slot)) = true;
        // Ids count up over all slots, so a second connection on the same slot has a different id
        // from the first. Disconnecting leaves the old id in place.
        ids.at(static_cast<std::size_t>(slot)) = ++lastId;
    }
    // Plays the client leaving: unlike closeSlot, it adds nothing to closed.
    void disconnect(Slot slot) { connected.at(static_cast<std::size_t>(slot)) = false; }

    // The payloads that one slot received, in order.
    std::vector<QByteArray> to(Slot slot) const;
    // Forgets the sends only; closed and the slot states stay.
    void clear() { sent.clear(); }

    std::array<bool, kSlotCount + 1> connected{};
    std::vector<Sent> sent;
    std::vector<Slot> closed;
    quint16 port = 91;
    std::array<QByteArray, kSlotCount + 1> addresses{};
    std::array<bool, kSlotCount + 1> held{};
    std::array<quint64, kSlotCount + 1> ids{};
    quint64 lastId = 0;
    Slot botSlot = 0;
    int holds = 0;
    // What the world's budget holds for broadcasts paid ahead, in bytes of frames (negative:
    // no limit), and the slots whose peers have no room for more.
    qint64 broadcastBudget = -1;
    std::array<bool, kSlotCount + 1> noRoom{};
    std::vector<std::function<void()>> waiting;
};

} // namespace zarvel::testing
