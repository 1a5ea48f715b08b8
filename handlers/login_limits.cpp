/*
 * Counts failed logins and created accounts per address, and decides from them whether a LOGIN or
 * REGISTER may go on. A login asks loginRefused() before its password check and reports a failure
 * through loginFailed(). Each beginRegistration() that returned true needs its endRegistration(),
 * or the running count keeps a place taken.
 */
#include "login_limits.h"

#include "line_log.h"
#include "monotonic_clock.h"

#include <algorithm>

namespace zarvel {
namespace {

constexpr qint64 kSecondMs = 1000;
constexpr qint64 kRegistrationWindowMs = 3600 * kSecondMs;
constexpr qsizetype kFirstSweep = 1024;

} // namespace

// The limits and the log are kept by reference and must outlive this object. An empty clock falls
// back to monotonicMs.
LoginLimits::LoginLimits(const Limits& limits, LineLog& operatorLog, Exempt exempt, Clock clock)
    : limits_(limits)
    , operatorLog_(operatorLog)
    , exempt_(std::move(exempt))
    , clock_(clock ? std::move(clock) : Clock(monotonicMs))
    , sweepAt_(kFirstSweep) {}

// The deques are oldest first, so each loop stops at the first entry that still counts. With a
// window of 60 s, a failure at 0 ms counts at 59999 ms and is gone at 60000 ms.
bool LoginLimits::expire(Record& record, qint64 now) const {
    const qint64 windowMs = qint64{limits_.loginWindow} * kSecondMs;
    while (!record.failures.empty() && now - record.failures.front() >= windowMs) {
        record.failures.pop_front();
    }
    if (record.locked && now >= record.lockedUntil) {
        record.locked = false;
    }
    while (!record.registrations.empty() &&
           now - record.registrations.front() >= kRegistrationWindowMs) {
        record.registrations.pop_front();
    }
    // A running registration keeps the record alive through a sweep, so endRegistration() can
    // still find it.
    return record.failures.empty() && !record.locked && record.registrations.empty() &&
           record.registering == 0;
}

LoginLimits::Record& LoginLimits::recordOf(const QByteArray& address, qint64 now) {
    if (records_.size() >= sweepAt_) {
        // Addresses come and go; only those with something that still counts are kept.
        records_.removeIf([this, now](QHash<QByteArray, Record>::iterator it) {
            return expire(it.value(), now);
        });
        // Doubling spaces the sweeps out as the table grows: 1500 records left put the next at
        // 3000, 100 left put it at 1024.
        sweepAt_ = std::max(kFirstSweep, 2 * records_.size());
    }
    // Creates an empty record for a new address. The sweep comes first because removing entries
    // could invalidate this reference.
    Record& record = records_[address];
    expire(record, now);
    return record;
}

bool LoginLimits::loginRefused(const QByteArray& address) {
    // Looks up without inserting, so that merely asking does not grow the table.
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
    const qint64 now = clock_();
    Record& record = recordOf(address, now);
    if (record.locked) {
        return; // a check that was under way when the lockout began
    }
    record.failures.push_back(now);
    if (record.failures.size() < static_cast<std::size_t>(limits_.loginFailures)) {
        return;
    }
    // Counting starts afresh once the lockout is over.
    record.failures.clear();
    record.locked = true;
    record.lockedUntil = now + qint64{limits_.loginLockout} * kSecondMs;
    operatorLog_.append("Too many failed logins from " + address + ": refused for " +
                        QByteArray::number(limits_.loginLockout) + " s");
}

bool LoginLimits::beginRegistration(const QByteArray& address) {
    if (limits_.registrationsPerHour <= 0 || (exempt_ && exempt_(address))) {
        return true;
    }
    Record& record = recordOf(address, clock_());
    // Running registrations count as well, so parallel ones cannot pass the limit together: with a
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
