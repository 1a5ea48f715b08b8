#pragma once

#include "address_list.h"
#include "slot_table.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>

#include <unordered_map>
#include <utility>
#include <vector>

namespace zarvel {

// Lets through at most one log line per address a minute, so that a refused flood of
// connections cannot fill the log.
class LogThrottle {
public:
    static constexpr qint64 kIntervalMs = qint64{60} * 1000;
    // Addresses remembered at most; beyond it, lines go unlogged until old entries expire.
    static constexpr std::size_t kMaxAddresses = 4096;

    bool allow(const QByteArray& address, qint64 nowMs);

private:
    std::unordered_map<QByteArray, qint64> lastLogged_;
};

// A connection that may be closed to make room for a newcomer: it never logged in, has not
// finished a packet since idleSinceMs, and was accepted at connectedAtMs.
struct IdleConnection {
    Slot slot = 0;
    qint64 idleSinceMs = 0;
    qint64 connectedAtMs = 0;
};

// The one idle longest, when it has been idle for at least idleMs; else, when deadlineMs is not
// 0, the one connected longest of those connected for at least deadlineMs, however busy; 0 when
// none qualifies.
Slot chooseEviction(const std::vector<IdleConnection>& candidates, qint64 nowMs, qint64 idleMs,
                    qint64 deadlineMs = 0);

} // namespace zarvel
