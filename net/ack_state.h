#pragma once

#include <QtGlobal>

#include <optional>

namespace zarvel {

// What the kernel says of a TCP connection's bytes in flight.
struct AckState {
    bool unacknowledged = false; // some bytes written have not been acknowledged yet: in flight,
                                 // or still in the kernel's queue
    qint64 sinceLastAckMs = 0;   // since the peer's last acknowledgement came, of anything
};

// Read from TCP_INFO; nothing when the socket cannot tell.
std::optional<AckState> readAckState(qintptr descriptor);

// Since when a connection's unacknowledged bytes have not moved, given the previous answer
// (0: they were not waiting), what the kernel says now, the time now and how long ago the
// previous look was: 0 when nothing waits for an acknowledgement. Bytes that began to wait
// since the previous look are taken to wait since then at most; a peer's acknowledgement of
// anything since then means it is still there.
qint64 stalledSince(qint64 previous, const AckState& ack, qint64 nowMs, qint64 sinceLastLookMs);

} // namespace zarvel
