/*
 * Writes the server's counters and the given gauges out as the text a Prometheus scrape reads.
 * metricsText() appends one block per metric through metric(), with the values already turned into
 * text by its count() or by seconds(). Nothing is kept between calls.
 */
#include "metrics.h"

namespace zarvel {
namespace {

// Puts out the HELP, TYPE and sample lines under one prefixed name, ending in, say, "zarvel_up 1".
// The help text goes in unescaped, so it must hold no line break or backslash.
void metric(QByteArray& out, const char* name, const char* type, const char* help,
            const QByteArray& value) {
    out += QByteArrayLiteral("# HELP zarvel_") + name + ' ' + help + '\n';
    out += QByteArrayLiteral("# TYPE zarvel_") + name + ' ' + type + '\n';
    out += QByteArrayLiteral("zarvel_") + name + ' ' + value + '\n';
}

// Nine significant digits: 1500 gives "0.0015", while 12345678901 is rounded to "12345.6789".
QByteArray seconds(qint64 micros) {
    return QByteArray::number(static_cast<double>(micros) / 1e6, 'g', 9);
}

} // namespace

QByteArray metricsText(const ServerStats& s, const Gauges& g) {
    QByteArray out;
    // Takes unsigned numbers, so the int gauges cast for it must not be negative: -1 would come
    // out as 18446744073709551615.
    const auto count = [](quint64 n) {
        return QByteArray::number(n);
    };
    metric(out, "up", "gauge", "1 while the server is started.", count(g.started ? 1 : 0));
    metric(out, "connected_clients", "gauge", "Connections holding a slot.",
           count(static_cast<quint64>(g.connectedClients)));
    metric(out, "browser_clients", "gauge", "Connections holding a slot over the play WebSocket.",
           count(static_cast<quint64>(g.browserClients)));
    metric(out, "users_online", "gauge", "Users logged in.",
           count(static_cast<quint64>(g.usersOnline)));
    metric(out, "floor_pages", "gauge", "Floor pages following the world live.",
           count(static_cast<quint64>(g.floorPages)));
    metric(out, "connections_total", "counter", "Connections accepted onto a slot.",
           count(s.connections));
    metric(out, "refused_connections_total", "counter", "Connections closed before taking a slot.",
           count(s.refusedConnections));
    metric(out, "logins_total", "counter", "Successful logins.", count(s.logins));
    metric(out, "failed_logins_total", "counter", "Refused logins.", count(s.failedLogins));
    metric(out, "packets_received_total", "counter", "Packets from clients.", count(s.packetsIn));
    metric(out, "packets_sent_total", "counter", "Frames sent, one per client a message went to.",
           count(s.packetsOut));
    metric(out, "bytes_received_total", "counter", "Bytes from clients.", count(s.bytesIn));
    metric(out, "bytes_sent_total", "counter", "Bytes sent to clients.", count(s.bytesOut));
    metric(out, "broadcasts_total", "counter", "Messages sent to every client.",
           count(s.broadcasts));
    metric(out, "movement_ticks_total", "counter", "Movement ticks run.", count(s.movementTicks));
    // Divided by movement_ticks_total it gives the mean tick: 1500000 microseconds over 200 ticks
    // are 1.5 / 200 = 0.0075 seconds.
    metric(out, "movement_tick_seconds_total", "counter",
           "Time spent in movement ticks, yields included.", seconds(s.totalMovementTickUs));
    metric(out, "movement_tick_last_seconds", "gauge", "Duration of the last movement tick.",
           seconds(s.lastMovementTickUs));
    // A negative value leaves the metric out altogether, so that it is not mistaken for a database
    // that is down, which reads 0.
    if (s.databaseUp >= 0) {
        metric(out, "database_up", "gauge", "1 while the network's database answers.",
               count(s.databaseUp > 0 ? 1 : 0));
    }
    return out;
}

} // namespace zarvel
