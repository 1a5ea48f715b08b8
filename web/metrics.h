#pragma once

#include "server_stats.h"

#include <QByteArray>

namespace zarvel {

// What /metrics reports beside the counters since start.
struct Gauges {
    bool started = false;
    int connectedClients = 0;
    int usersOnline = 0;
    int floorPages = 0;
    int browserClients = 0; // of the connected clients, those over the play WebSocket
};

// The counters and gauges in Prometheus' text format.
QByteArray metricsText(const ServerStats& stats, const Gauges& gauges);

} // namespace zarvel
