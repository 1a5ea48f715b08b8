#pragma once

#include "outbox.h"

#include <QByteArray>

#include <array>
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

    void connect(Slot slot) { connected.at(static_cast<std::size_t>(slot)) = true; }
    void disconnect(Slot slot) { connected.at(static_cast<std::size_t>(slot)) = false; }

    // The payloads that one slot received, in order.
    std::vector<QByteArray> to(Slot slot) const;
    void clear() { sent.clear(); }

    std::array<bool, kSlotCount + 1> connected{};
    std::vector<Sent> sent;
    std::vector<Slot> closed;
    quint16 port = 91;
};

} // namespace zarvel::testing
