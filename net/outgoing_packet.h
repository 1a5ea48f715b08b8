#pragma once

#include <QByteArray>

namespace zarvel {

// One packet on its way out, with each framing made the first time a transport asks for it and
// kept for every other receiver of the same broadcast: whoever makes the packet owns its frames.
class OutgoingPacket {
public:
    OutgoingPacket() = default;
    explicit OutgoingPacket(QByteArray payload)
        : payload_(std::move(payload)) {}

    const QByteArray& payload() const { return payload_; }
    // "# " payload "##", for a byte stream.
    const QByteArray& streamFrame() const;
    // One binary WebSocket message from the server.
    const QByteArray& messageFrame() const;

private:
    QByteArray payload_;
    mutable QByteArray streamFrame_;
    mutable QByteArray messageFrame_;
};

} // namespace zarvel
