#pragma once

#include "pg_connection.h"
#include "timer.h"

#include <QByteArray>
#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zarvel::db {

// The database of a network of worlds, used from the password workers: each piece of work
// holds a connection of its own while it runs (an idle one, or a new one), as it holds a worker
// during a password check. Safe on any thread.
//
// Health: the database is up from a connection that works until a connection breaks or cannot
// be made; then it is down, and a new connection is tried no sooner than the backoff allows
// (1 s, doubling with each failure up to 30 s). While it is down, work is refused at once:
// nothing waits for a database that is not there.
class SharedDatabase {
public:
    using Clock = std::function<qint64()>; // milliseconds, monotonic
    // Run on a new connection until it has once succeeded (the tables and their version); a
    // failure counts as the database being down, with why.
    using Preparation = std::function<bool(Connection&, QByteArray* why)>;

    explicit SharedDatabase(QByteArray conninfo, Clock clock = {});
    ~SharedDatabase();
    SharedDatabase(const SharedDatabase&) = delete;
    SharedDatabase& operator=(const SharedDatabase&) = delete;

    // Set before any work runs.
    void setPreparation(Preparation preparation);

    // Runs work with a connection; false, without running it or after it, when there was no
    // connection or the connection broke during the work (then what the work found is not to
    // be trusted).
    bool run(const std::function<void(Connection&)>& work);

    // For the watch: while the database is down, tries a connection when the backoff allows,
    // which brings it back when no work asks; while it is up, asks it a trivial query, which
    // notices that it went away when no work asks either.
    void look();

    struct Health {
        bool up = false;
        bool everUp = false;
        QByteArray reason; // down: why, in libpq's or the server's words
        qint64 downSinceMs = 0;
        int failures = 0; // attempts failed in a row
    };
    Health health() const;

    qint64 now() const { return clock_(); }
    const QByteArray& conninfo() const { return conninfo_; }
    // Host, port, database and user, never the password.
    const QByteArray& shown() const { return shown_; }

    // Connections a world holds at most: a piece of work holds one only for its queries, not
    // for the password check, so a few serve every worker, and thirty worlds stay within a
    // server's usual max_connections.
    static constexpr int kMaxConnections = 4;
    static constexpr qint64 kFirstBackoffMs = 1000;
    static constexpr qint64 kLastBackoffMs = 30000;

private:
    std::unique_ptr<Connection> take();
    void giveBack(std::unique_ptr<Connection> connection);
    void wentDown(const QByteArray& reason);

    const QByteArray conninfo_;
    const QByteArray shown_;
    Clock clock_;
    Preparation preparation_;
    std::atomic<bool> prepared_ = false;

    mutable std::mutex mutex_;
    std::condition_variable attempted_;
    std::vector<std::unique_ptr<Connection>> idle_;
    Health health_;
    qint64 nextAttemptMs_ = 0;
    bool attempting_ = false;
    int open_ = 0; // connections made and not dropped: idle, in use, or being made
};

// Watches the database from the event loop, every second, on a thread of its own (look()), and
// tells each change, with a line a minute while it stays down.
class DatabaseWatch : public QObject {
    Q_OBJECT
public:
    DatabaseWatch(std::shared_ptr<SharedDatabase> database,
                  std::function<void(const QByteArray& line)> log, QObject* parent = nullptr);
    ~DatabaseWatch() override;

    // One look: what the timer does every second.
    void check();

    bool up() const { return up_; }

Q_SIGNALS:
    void changed(bool up);

private:
    std::shared_ptr<SharedDatabase> database_;
    std::function<void(const QByteArray&)> log_;
    QThreadPool attempts_;
    Timer timer_;
    bool up_ = false;
    bool told_ = false;
    qint64 lastLineMs_ = 0;
};

} // namespace zarvel::db
