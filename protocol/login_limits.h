#pragma once

#include "settings.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPair>

#include <chrono>
#include <deque>
#include <functional>

namespace zarvel {

class LineLog;

// What one address may do with LOGIN and REGISTER. After loginFailures failed LOGINs within
// loginWindow seconds, its LOGINs are refused for loginLockout seconds without a check; at most
// registrationsPerHour of its REGISTERs within an hour create an account (the exempt
// addresses are not counted). The limits are read at every call, so a reload takes effect
// at once; 0 switches one off.
class LoginLimits {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    LoginLimits(const Limits& limits, LineLog& operatorLog, Clock clock = {});

    // Whether the address is locked out now.
    bool loginRefused(const QByteArray& address);
    // A failed LOGIN; the one that reaches the limit locks the address out, with a log line.
    void loginFailed(const QByteArray& address);

    // Whether a REGISTER from the address may create an account; if so, it counts against
    // the address while it runs, until endRegistration says whether it created one.
    bool beginRegistration(const QByteArray& address);
    void endRegistration(const QByteArray& address, bool created);

private:
    using Time = std::chrono::steady_clock::time_point;

    struct Record {
        std::deque<Time> failures; // within the window, oldest first
        bool locked = false;
        Time lockedUntil{};
        std::deque<Time> registrations; // accounts created within the hour, oldest first
        int registering = 0;
    };

    bool exempt(const QByteArray& address);
    // Drops what is too old to count at now; true when nothing of the record counts any more.
    bool expire(Record& record, Time now) const;
    Record& recordOf(const QByteArray& address, Time now);

    const Limits& limits_;
    LineLog& operatorLog_;
    Clock clock_;
    QHash<QByteArray, Record> records_;
    std::size_t sweepAt_ = 1024; // records beyond this are swept of those that count no more
    QByteArray exemptText_;
    QList<QPair<QHostAddress, int>> exemptNets_;
};

} // namespace zarvel
