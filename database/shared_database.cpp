/*
 * Lends a small pool of connections to work on several threads and remembers whether the database
 * can be reached. Work gets its connection from take(), runs with no lock held, and ends in
 * giveBack() or, if the connection broke, in wentDown(), which empties the pool. Pool, health and
 * the time of the next attempt share one mutex; connecting and querying stay outside it because
 * they can block. The watch has look() run on a thread of its own and reports what health() says
 * on a later tick.
 */
#include "shared_database.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <algorithm>

namespace zarvel::db {
namespace {

constexpr qint64 kLineIntervalMs = 60000;

// Milliseconds since the first call in the process. The static is initialised once even when
// threads race, so every caller shares one starting point.
qint64 steadyMs() {
    static const QElapsedTimer started = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return started.elapsed();
}

} // namespace

// conninfo_ is declared before shown_ and so is set first; describe() must read the member, as the
// parameter has been moved from.
SharedDatabase::SharedDatabase(QByteArray conninfo, Clock clock)
    : conninfo_(std::move(conninfo))
    , shown_(describe(conninfo_))
    , clock_(clock ? std::move(clock) : Clock(steadyMs)) {
    health_.reason = "not connected yet";
    health_.downSinceMs = clock_();
}

SharedDatabase::~SharedDatabase() = default;

void SharedDatabase::setPreparation(Preparation preparation) {
    preparation_ = std::move(preparation);
}

std::unique_ptr<Connection> SharedDatabase::take() {
    {
        std::unique_lock lock(mutex_);
        // While it is down, one attempt at a time, and only when the backoff allows; work that
        // comes during an attempt waits for what it finds (at most the connect timeout). While
        // it is up, at most kMaxConnections are open: more work waits for one to be given back.
        attempted_.wait(lock, [this] {
            // The last condition lets work through when the database is down even if every place
            // is taken, so that it is refused below rather than left waiting.
            return !attempting_ && (!idle_.empty() || open_ < kMaxConnections || !health_.up);
        });
        if (!idle_.empty()) {
            std::unique_ptr<Connection> connection = std::move(idle_.back());
            idle_.pop_back();
            return connection;
        }
        if (!health_.up && clock_() < nextAttemptMs_) {
            return nullptr;
        }
        if (!health_.up) {
            attempting_ = true;
        }
        // Counted before the lock is released, so that threads connecting at the same time cannot
        // together pass the limit.
        ++open_; // this one's place, given back below if it cannot be made
    }
    QByteArray why;
    std::unique_ptr<Connection> connection = Connection::open(conninfo_, &why);
    // Once a preparation has succeeded, later connections skip it. One that fails closes the
    // connection, and the rest of the method treats that like a failed connect.
    if (connection && preparation_ && !prepared_.load()) {
        if (preparation_(*connection, &why)) {
            prepared_ = true;
        } else {
            connection.reset();
        }
    }
    const std::lock_guard lock(mutex_);
    if (attempting_) {
        attempting_ = false;
    }
    attempted_.notify_all();
    if (!connection) {
        --open_;
        // A failure while up starts a new outage, so its start time and its count of failures
        // begin afresh.
        if (health_.up) {
            health_.downSinceMs = clock_();
            health_.failures = 0;
        }
        health_.up = false;
        health_.reason = why;
        ++health_.failures;
        // The shift gives 1000, 2000, 4000, 8000 and 16000 ms for failures 1 to 5; from the sixth
        // on it gives 32000, which the minimum cuts to 30000. Capping the shift at 5 keeps it from
        // overflowing in a long outage.
        const qint64 backoff =
            std::min(kLastBackoffMs, kFirstBackoffMs << std::min(health_.failures - 1, 5));
        nextAttemptMs_ = clock_() + backoff;
        return nullptr;
    }
    if (!health_.up) {
        health_.up = true;
        health_.everUp = true;
        health_.reason.clear();
        health_.failures = 0;
    }
    return connection;
}

void SharedDatabase::giveBack(std::unique_ptr<Connection> connection) {
    const std::lock_guard lock(mutex_);
    idle_.push_back(std::move(connection));
    attempted_.notify_all();
}

void SharedDatabase::wentDown(const QByteArray& reason) {
    // Declared before the lock, so it is destroyed after the unlocking: the idle connections are
    // closed without holding up other threads.
    std::vector<std::unique_ptr<Connection>> dropped;
    const std::lock_guard lock(mutex_);
    // The others were made to the same server: none is trusted any more.
    dropped.swap(idle_);
    open_ -= static_cast<int>(dropped.size()) + 1; // and the broken one
    attempted_.notify_all();
    if (health_.up) {
        health_.up = false;
        health_.downSinceMs = clock_();
        health_.failures = 0;
        nextAttemptMs_ = 0; // the first attempt at once
    }
    health_.reason = reason;
}

bool SharedDatabase::run(const std::function<void(Connection&)>& work) {
    std::unique_ptr<Connection> connection = take();
    if (!connection) {
        return false;
    }
    work(*connection);
    // Only a broken connection counts as failure here. A query the server rejected still gives
    // true, and the work must look at its own Result.
    if (connection->broken()) {
        wentDown(QByteArrayLiteral("the connection was lost"));
        return false;
    }
    giveBack(std::move(connection));
    return true;
}

void SharedDatabase::look() {
    bool up = false;
    {
        const std::lock_guard lock(mutex_);
        up = health_.up;
    }
    if (up) {
        // A database that went away while nobody asked is noticed all the same.
        run([](Connection& connection) { connection.exec("SELECT 1"); });
        return;
    }
    // take() does the attempt and updates the health; the new connection then goes into the pool
    // for the next piece of work.
    if (std::unique_ptr<Connection> connection = take()) {
        giveBack(std::move(connection));
    }
}

SharedDatabase::Health SharedDatabase::health() const {
    const std::lock_guard lock(mutex_);
    return health_;
}

DatabaseWatch::DatabaseWatch(std::shared_ptr<SharedDatabase> database,
                             std::function<void(const QByteArray& line)> log, QObject* parent)
    : QObject(parent)
    , database_(std::move(database))
    , log_(std::move(log)) {
    // One thread is enough, as check() starts a look only when none is running.
    attempts_.setMaxThreadCount(1);
    connect(&timer_, &Timer::timeout, this, &DatabaseWatch::check);
    timer_.start(1000);
}

DatabaseWatch::~DatabaseWatch() {
    // Waits for a look in progress, which may last as long as a connection attempt.
    attempts_.clear();
    attempts_.waitForDone();
}

void DatabaseWatch::check() {
    const SharedDatabase::Health health = database_->health();
    const qint64 now = database_->now();
    // told_ stays false until there is an outcome to tell, so a first failure is logged although
    // up_ was false already. It emits no changed(), because up_ does not change.
    if (health.up != up_ || !told_) {
        const bool wasTold = told_;
        told_ = true;
        if (health.up) {
            log_("The database " + database_->shown() +
                 (wasTold ? QByteArrayLiteral(" is back") : QByteArrayLiteral(" is connected")));
        } else if (wasTold || health.everUp || health.failures > 0) {
            log_("The database " + database_->shown() + " cannot be used: " + health.reason +
                 "; LOGIN and REGISTER are refused until it is back");
            lastLineMs_ = now;
        } else {
            told_ = false; // not yet tried: nothing to tell
        }
        if (health.up != up_) {
            up_ = health.up;
            Q_EMIT changed(up_);
        }
    } else if (!health.up && now - lastLineMs_ >= kLineIntervalMs) {
        log_("The database " + database_->shown() + " is still down: " + health.reason);
        lastLineMs_ = now;
    }
    // A look can block, so it runs off the event loop, and a slow one makes later ticks skip
    // theirs. The lambda's own shared pointer keeps the database alive meanwhile.
    if (attempts_.activeThreadCount() == 0) {
        attempts_.start([database = database_] { database->look(); });
    }
}

} // namespace zarvel::db
