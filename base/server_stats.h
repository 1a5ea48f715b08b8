#pragma once

#include <QtGlobal>

namespace zarvel {

// Counts since the program started, for the operator's status, the control socket and the
// floor page's metrics. Plain numbers on the event loop's thread: whoever sees an event adds
// to its counter, and readers copy the struct.
struct ServerStats {
    qint64 startedAtMs = 0;         // wall clock of the last Start, 0 while stopped
    quint64 connections = 0;        // accepted onto a slot
    quint64 refusedConnections = 0; // closed before taking a slot (server full, limits, bans)
    quint64 logins = 0;
    quint64 failedLogins = 0;
    quint64 packetsIn = 0;
    quint64 packetsOut = 0; // frames written, one per slot a message went to
    quint64 bytesIn = 0;
    quint64 bytesOut = 0;
    quint64 broadcasts = 0;
    quint64 movementTicks = 0;
    qint64 lastMovementTickUs = 0; // duration of the last movement tick
    qint64 totalMovementTickUs = 0;
    // The network's database, when the world keeps its accounts in one: -1 none, 0 down, 1 up.
    int databaseUp = -1;
};

} // namespace zarvel
