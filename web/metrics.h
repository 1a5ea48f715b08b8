#pragma once

#include "server_stats.h"

#include <QByteArray>

namespace zarvel {

// What /metrics reports beside the counters since start.
struct Gauges {
    bool started = false;
    int connectedClients = 0;
    int browserClients = 0; // of those, over the play WebSocket
    int usersOnline = 0;
    int floorPages = 0;
};

// The counters and gauges in Prometheus' text format.
QByteArray metricsText(const ServerStats& stats, const Gauges& gauges);

} // namespace zarvel
