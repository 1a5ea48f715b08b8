#pragma once

#include "settings.h"

#include <QByteArray>
#include <QHash>

#include <deque>
#include <functional>

namespace zarvel {

class LineLog;

// What one address may do with LOGIN and REGISTER. After loginFailures failed LOGINs within
// loginWindow seconds, its LOGINs are refused for loginLockout seconds without a check; at most
// registrationsPerHour of its REGISTERs within an hour create an account, unless the address
// is exempt. The limits are read at every call, so a reload takes effect at once; 0 switches
// one off. Time is the monotonic clock's.
class LoginLimits {
public:
    using Exempt = std::function<bool(const QByteArray& address)>;
    using Clock = std::function<qint64()>; // milliseconds

    LoginLimits(const Limits& limits, LineLog& operatorLog, Exempt exempt, Clock clock = {});

    // Whether the address is locked out now.
    bool loginRefused(const QByteArray& address);
    // A failed LOGIN; the one that reaches the limit locks the address out, with a log line.
    void loginFailed(const QByteArray& address);

    // Whether a REGISTER from the address may create an account; if so, it counts against
    // the address while it runs, until endRegistration says whether it created one.
    bool beginRegistration(const QByteArray& address);
    void endRegistration(const QByteArray& address, bool created);

private:
    struct Record {
        std::deque<qint64> failures; // within the window, oldest first
        bool locked = false;
        qint64 lockedUntil = 0;
        std::deque<qint64> registrations; // accounts created within the hour, oldest first
        int registering = 0;
    };

    // Drops what is too old to count at now; true when nothing of the record counts any more.
    bool expire(Record& record, qint64 now) const;
    Record& recordOf(const QByteArray& address, qint64 now);

    const Limits& limits_;
    LineLog& operatorLog_;
    Exempt exempt_;
    Clock clock_;
    QHash<QByteArray, Record> records_;
    qsizetype sweepAt_; // records beyond this are swept of those that count no more
};

} // namespace zarvel
