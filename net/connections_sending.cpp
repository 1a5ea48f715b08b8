// Sending: one payload framed once for all the slots a broadcast reaches, listed in the packet
// viewer, and a connection cut off when its peer stops taking what is sent.

#include "connections.h"

#include "mask_password.h"
#include "messages.h"
#include "transport.h"

namespace zarvel {

void Connections::sendToSlot(Slot slot, const QByteArray& payload) {
    if (!isConnected(slot)) {
        return;
    }
    Transport* transport = linkOf(slot).transport;
    // A broadcast hands every slot the same payload: frame and mask it once, and let every
    // slot share the result.
    if (payload != lastPayload_ || lastFrame_.isEmpty()) {
        lastPayload_ = payload;
        lastFrame_ = messages::frame(payload);
        lastSentLine_ = "Sent: " + maskPassword(payload);
    }
    transport->send(lastPayload_, lastFrame_);
    if (stats_ != nullptr) {
        ++stats_->packetsOut;
        stats_->bytesOut += static_cast<quint64>(lastFrame_.size());
    }
    packetLog_.append(lastSentLine_);
    if (transport->bytesPending() > kMaxPendingOutput) {
        // The client stopped reading: cut it off and let the leave handling run.
        connectionEnded(slot, transport);
        transport->abort();
    }
}

void Connections::broadcastStarted(const QByteArray& payload) {
    if (broadcastWatcher_) {
        broadcastWatcher_(payload);
    }
}

} // namespace zarvel
