/*
 * Decides from times the caller passes in, reading no clock itself, whether a log line may go out
 * and which connection gives up its slot.
 */
#include "admission.h"

#include <QString>

namespace zarvel {

bool LogThrottle::allow(const QByteArray& address, qint64 nowMs) {
    const auto found = lastLogged_.find(address);
    if (found != lastLogged_.end()) {
        // A refused line leaves the stored time alone, so an address that keeps trying is still
        // logged once per interval.
        if (nowMs - found->second < kIntervalMs) {
            return false;
        }
        found->second = nowMs;
        return true;
    }
    // The full sweep runs only when a new address meets a full table; addresses already remembered
    // never get here.
    if (lastLogged_.size() >= kMaxAddresses) {
        std::erase_if(lastLogged_,
                      [nowMs](const auto& entry) { return nowMs - entry.second >= kIntervalMs; });
        if (lastLogged_.size() >= kMaxAddresses) {
            return false;
        }
    }
    lastLogged_.emplace(address, nowMs);
    return true;
}

Slot chooseEviction(const std::vector<IdleConnection>& candidates, qint64 nowMs, qint64 idleMs,
                    qint64 deadlineMs) {
    Slot idlest = 0;
    qint64 idleSince = 0;
    Slot oldest = 0;
    qint64 connectedAt = 0;
    for (const IdleConnection& candidate : candidates) {
        // Slot 0 marks "none yet", so no candidate may carry it; on equal times the earlier
        // candidate stays.
        if (nowMs - candidate.idleSinceMs >= idleMs &&
            (idlest == 0 || candidate.idleSinceMs < idleSince)) {
            idlest = candidate.slot;
            idleSince = candidate.idleSinceMs;
        }
        if (deadlineMs > 0 && nowMs - candidate.connectedAtMs >= deadlineMs &&
            (oldest == 0 || candidate.connectedAtMs < connectedAt)) {
            oldest = candidate.slot;
            connectedAt = candidate.connectedAtMs;
        }
    }
    return idlest != 0 ? idlest : oldest;
}

} // namespace zarvel
