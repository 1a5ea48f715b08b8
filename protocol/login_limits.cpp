/*
 * Keeps a record per address of recent failed logins, a lockout and registrations, and decides
 * from it whether a LOGIN or REGISTER may go on. No timer runs: old entries go when a record is
 * next used or the table is swept. A beginRegistration that returns true needs a matching
 * endRegistration, which turns the running count into a dated entry or just releases it.
 */
#include "login_limits.h"

#include "line_log.h"

namespace zarvel {
namespace {

constexpr std::chrono::hours kRegistrationWindow{1};

} // namespace

LoginLimits::LoginLimits(const Limits& limits, LineLog& operatorLog, Clock clock)
    : limits_(limits)
    , operatorLog_(operatorLog)
    , clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool LoginLimits::expire(Record& record, Time now) const {
    const std::chrono::seconds window{limits_.loginWindow};
    // Oldest first, so the loop can stop at the first entry still inside the window.
    while (!record.failures.empty() && now - record.failures.front() >= window) {
        record.failures.pop_front();
    }
    if (record.locked && now >= record.lockedUntil) {
        record.locked = false;
    }
    while (!record.registrations.empty() &&
           now - record.registrations.front() >= kRegistrationWindow) {
        record.registrations.pop_front();
    }
    // A running registration keeps its record from being swept; otherwise endRegistration would
    // not find it and the new account would go uncounted.
    return record.failures.empty() && !record.locked && record.registrations.empty() &&
           record.registering == 0;
}

LoginLimits::Record& LoginLimits::recordOf(const QByteArray& address, Time now) {
    if (static_cast<std::size_t>(records_.size()) >= sweepAt_) {
        // Addresses come and go; only those with something that still counts are kept.
        records_.removeIf([this, now](QHash<QByteArray, Record>::iterator it) {
            return expire(it.value(), now);
        });
        // Doubling spreads the cost of sweeps: with 3000 records left, the next one waits for
        // 6000.
        sweepAt_ = std::max<std::size_t>(1024, 2 * static_cast<std::size_t>(records_.size()));
    }
    Record& record = records_[address];
    expire(record, now);
    return record;
}

bool LoginLimits::loginRefused(const QByteArray& address) {
    // A plain lookup, so asking about an unknown address adds no record.
    const auto found = records_.find(address);
    if (found == records_.end()) {
        return false;
    }
    expire(found.value(), clock_());
    return found->locked;
}

void LoginLimits::loginFailed(const QByteArray& address) {
    if (limits_.loginFailures <= 0 || limits_.loginWindow <= 0 || limits_.loginLockout <= 0) {
        return;
    }
    const Time now = clock_();
    Record& record = recordOf(address, now);
    if (record.locked) {
        return; // a check that was under way when the lockout began
    }
    record.failures.push_back(now);
    if (record.failures.size() < static_cast<std::size_t>(limits_.loginFailures)) {
        return;
    }
    // Counting restarts from zero once the lockout ends; failures during it are ignored and do not
    // prolong it.
    record.failures.clear();
    record.locked = true;
    record.lockedUntil = now + std::chrono::seconds(limits_.loginLockout);
    operatorLog_.append("Too many failed logins from " + address + ": refused for " +
                        QByteArray::number(limits_.loginLockout) + " s");
}

bool LoginLimits::exempt(const QByteArray& address) {
    // The list is parsed again only when its text has changed.
    if (limits_.exempt != exemptText_) {
        exemptText_ = limits_.exempt;
        exemptNets_.clear();
        for (const QByteArray& entry : exemptText_.split(',')) {
            const QPair<QHostAddress, int> net =
                QHostAddress::parseSubnet(QString::fromLatin1(entry.trimmed()));
            // Entries that do not parse give a null address and are skipped.
            if (!net.first.isNull()) {
                exemptNets_.append(net);
            }
        }
    }
    const QHostAddress peer(QString::fromLatin1(address));
    for (const QPair<QHostAddress, int>& net : exemptNets_) {
        if (peer.isInSubnet(net)) {
            return true;
        }
    }
    return false;
}

bool LoginLimits::beginRegistration(const QByteArray& address) {
    if (limits_.registrationsPerHour <= 0 || exempt(address)) {
        return true;
    }
    Record& record = recordOf(address, clock_());
    // Running registrations count too, so parallel ones cannot pass the limit together: with a
    // limit of 3, two created and one running refuse the next.
    if (record.registrations.size() + static_cast<std::size_t>(record.registering) >=
        static_cast<std::size_t>(limits_.registrationsPerHour)) {
        return false;
    }
    ++record.registering;
    return true;
}

void LoginLimits::endRegistration(const QByteArray& address, bool created) {
    const auto found = records_.find(address);
    if (found == records_.end() || found->registering == 0) {
        return; // not counted: exempt, or no limit when it began
    }
    --found->registering;
    if (created) {
        found->registrations.push_back(clock_());
    }
}

} // namespace zarvel
