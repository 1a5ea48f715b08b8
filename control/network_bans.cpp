/*
 * Keeps one world's bans in step with a shared PostgreSQL database, off the event loop's thread.
 * publish() and lift() queue writes on a single worker, while listen() runs on its own thread with
 * its own connection and rereads the bans when notified or when the interval is over. Both sides
 * report back by posting calls to this object, so the signals are emitted on its thread. start()
 * has to be called before anything is read; writes do not depend on it.
 */
#include "network_bans.h"

#include "ban_table.h"
#include "pg_connection.h"
#include "shared_database.h"

#include <QElapsedTimer>
#include <QMetaObject>

#include <poll.h>

namespace zarvel::control {
namespace {

// How long the listener sleeps at most before it looks at stopping_ again.
constexpr int kPollMs = 200;

} // namespace

NetworkBans::NetworkBans(QByteArray conninfo, QByteArray world, QObject* parent)
    : QObject(parent)
    , conninfo_(std::move(conninfo))
    , world_(std::move(world))
    , writes_(std::make_shared<db::SharedDatabase>(conninfo_)) {
    qRegisterMetaType<QList<zarvel::control::Ban>>();
    writes_->setPreparation(bantable::prepare);
    // One thread keeps the writes in the order they were queued, so a ban followed by its unban
    // cannot end up reversed.
    writer_.setMaxThreadCount(1);
}

NetworkBans::~NetworkBans() {
    // The flag comes first, or join() would wait for a loop that does not end. Queued writes are
    // then waited for, because their lambdas use members of this object.
    stopping_ = true;
    if (listener_.joinable()) {
        listener_.join();
    }
    writer_.waitForDone();
}

void NetworkBans::start() {
    if (!listener_.joinable()) {
        listener_ = std::thread([this] { listen(); });
    }
}

void NetworkBans::publish(const Ban& ban) {
    writer_.start([this, ban] {
        bool ok = false;
        // ran and ok are separate: the first tells whether the work ran on a connection, the
        // second whether the statement succeeded.
        const bool ran =
            writes_->run([&](db::Connection& c) { ok = bantable::put(c, ban, world_, true); });
        if (!ran || !ok) {
            const QByteArray line = "The ban of " + ban.target + " could not be written to " +
                                    writes_->shown() + ": it holds in this world only";
            QMetaObject::invokeMethod(this, [this, line] { Q_EMIT problem(line); });
        }
    });
}

void NetworkBans::lift(const Ban& ban) {
    writer_.start([this, ban] {
        bool ok = false;
        const bool ran = writes_->run([&](db::Connection& c) { ok = bantable::lift(c, ban); });
        if (!ran || !ok) {
            const QByteArray line = "The unban of " + ban.target + " could not be written to " +
                                    writes_->shown() + ": the other worlds keep the ban";
            QMetaObject::invokeMethod(this, [this, line] { Q_EMIT problem(line); });
        }
    });
}

void NetworkBans::listen() {
    std::unique_ptr<db::Connection> connection;
    QElapsedTimer sinceRead;
    QElapsedTimer sinceTry;
    qint64 backoffMs = 0;
    bool wasDown = false;
    const auto readNow = [&] {
        // A failed read emits nothing, so receivers keep the list they had. The clock restarts
        // either way.
        if (std::optional<QList<Ban>> bans = bantable::inForce(*connection)) {
            QMetaObject::invokeMethod(this, [this, list = std::move(*bans)] { Q_EMIT read(list); });
        }
        sinceRead.start();
    };
    while (!stopping_) {
        if (!connection) {
            // Waits out the backoff in short sleeps, so that stopping_ is still seen soon.
            if (sinceTry.isValid() && sinceTry.elapsed() < backoffMs) {
                ::poll(nullptr, 0, kPollMs);
                continue;
            }
            sinceTry.start();
            QByteArray why;
            connection = db::Connection::open(conninfo_, &why);
            if (connection && (!bantable::prepare(*connection, &why) ||
                               !connection->exec("LISTEN zarvel_bans").ok)) {
                connection.reset();
            }
            if (!connection) {
                // Failed tries wait 1, 2, 4, 8, 16 and then 30 seconds, as the doubled 32 is
                // capped.
                backoffMs = std::min<qint64>(30000, backoffMs == 0 ? 1000 : backoffMs * 2);
                // Reports the first failure of an outage only, not every retry.
                if (!wasDown) {
                    wasDown = true;
                    const QByteArray line = "The network's bans cannot be read from " +
                                            db::describe(conninfo_) + ": " + why;
                    QMetaObject::invokeMethod(this, [this, line] { Q_EMIT problem(line); });
                }
                continue;
            }
            backoffMs = 0;
            wasDown = false;
            // Read after LISTEN has taken effect, so a change made in between is either in this
            // list or announced.
            readNow();
        }
        pollfd watched{connection->socket(), POLLIN, 0};
        ::poll(&watched, 1, kPollMs);
        const bool told = !connection->takeNotifications().isEmpty();
        if (connection->broken()) {
            connection.reset();
            continue;
        }
        // Several notifications taken together cause one read, since a read fetches the whole
        // list.
        if (told || sinceRead.elapsed() >= qint64{kRereadSeconds} * 1000) {
            readNow();
        }
    }
}

} // namespace zarvel::control
