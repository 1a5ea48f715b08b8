/*
 * Frames a payload on first request and returns the cached bytes by reference, which holds until
 * the packet is reassigned or destroyed.
 */
#include "outgoing_packet.h"

#include "messages.h"
#include "websocket_frames.h"

namespace zarvel {

const QByteArray& OutgoingPacket::streamFrame() const {
    if (streamFrame_.isEmpty()) {
        streamFrame_ = messages::frame(payload_);
    }
    return streamFrame_;
}

const QByteArray& OutgoingPacket::messageFrame() const {
    if (messageFrame_.isEmpty()) {
        messageFrame_ = websocket::serverFrame(websocket::Opcode::Binary, payload_);
    }
    return messageFrame_;
}

} // namespace zarvel
