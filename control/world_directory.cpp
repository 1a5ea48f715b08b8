/*
 * Keeps this world's row in a database table shared by the network's worlds and keeps a copy of
 * the list of live worlds. On each timer tick the event loop gathers the row, a single worker
 * thread writes it if needed and reads the table, and the result is handed back to the loop, where
 * json and table use it. Only one such round is under way at a time, guarded by busy_. The table
 * has to exist before start, which is the task of prepare, and leave takes the row out again.
 */
#include "world_directory.h"

#include "connections.h"
#include "core_access.h"
#include "pg_connection.h"
#include "schema_script.h"
#include "shared_database.h"
#include "slot_table.h"
#include "text_escape.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QSemaphore>

namespace zarvel::control {
namespace {

using db::Param;

// The directory's table and the version of its rows' shape.
constexpr int kWorldsVersion = 1;
// The name is the primary key, which the upsert in tick needs for its ON CONFLICT. Two worlds of
// the same name would therefore write to one and the same row.
constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS zarvel_worlds (
    name text PRIMARY KEY,
    address text NOT NULL,
    port integer NOT NULL,
    page text NOT NULL DEFAULT '',
    users integer NOT NULL,
    slots integer NOT NULL,
    version text NOT NULL,
    heartbeat timestamptz NOT NULL DEFAULT now()
);
)sql";

// What the loop hands the worker: this world's row, or none when it is stopped.
struct Row {
    bool listed = false;
    QByteArray name;
    QByteArray address;
    int port = 0;
    QByteArray page;
    int users = 0;
    int slots = 0;
    QByteArray version;
};

QString latin(const QByteArray& text) {
    return QString::fromLatin1(text);
}

} // namespace

bool WorldDirectory::prepare(db::Connection& connection, QByteArray* why) {
    const db::Result there = connection.exec("SELECT to_regclass('zarvel_worlds')::text");
    // to_regclass gives NULL for a table that does not exist, so the test is whether the first
    // value is there. An existing table ends the matter here, without any attempt to create
    // something.
    if (there.ok && there.rows.value(0).value(0)) {
        return true;
    }
    const db::Result made =
        connection.execScript(db::schemaScript("worlds", kWorldsVersion, kTables).constData());
    if (!made.ok) {
        // A script that fails inside a transaction leaves the connection refusing further
        // statements until a rollback, and others go on using this connection.
        connection.execScript("ROLLBACK");
        *why = "the directory of worlds cannot be made: " + made.error;
        return false;
    }
    return true;
}

WorldDirectory::WorldDirectory(std::shared_ptr<db::SharedDatabase> database, ControlAccess& core,
                               Self self, QObject* parent)
    : QObject(parent)
    , database_(std::move(database))
    , core_(core)
    , self_(std::move(self)) {
    // With one thread the jobs run in the order they were started; leave relies on this so that
    // its delete comes after a write already queued.
    worker_.setMaxThreadCount(1);
    timer_.setInterval(kReadMs);
    connect(&timer_, &Timer::timeout, this, &WorldDirectory::tick);
}

WorldDirectory::~WorldDirectory() {
    // Jobs not yet begun are dropped and the running one is waited for, because the jobs of tick
    // use this object's members.
    worker_.clear();
    worker_.waitForDone();
}

void WorldDirectory::start() {
    timer_.start();
    // The timer fires first after a full interval, so the first round is made by hand.
    tick();
}

void WorldDirectory::tick() {
    // Set here and cleared on the event loop once the result has arrived. With a slow database,
    // ticks are skipped instead of piling up in the worker's queue.
    if (busy_.exchange(true)) {
        return; // the last one is still at it
    }
    Row row;
    row.listed = core_.isStarted();
    row.port = core_.isStarted() ? core_.connections().listenerPort() : 0;
    // Without a name of its own, a world is its address and port.
    if (row.listed) {
        // Changed only while listed: after a stop the port is gone, but the delete still needs the
        // name under which the row was written.
        name_ =
            self_.name.isEmpty() ? self_.address + ':' + QByteArray::number(row.port) : self_.name;
    }
    row.name = name_;
    row.address = self_.address;
    row.page = self_.page;
    row.slots = kSlotCount;
    row.version = self_.version;
    for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        if (core_.connections().isConnected(slot) && !core_.slots()[slot].userName.isEmpty()) {
            ++row.users;
        }
    }
    // A beat when it is due, and at once when what the row says changed.
    const QByteArray said = QByteArray::number(row.listed) + ' ' + QByteArray::number(row.port) +
                            ' ' + QByteArray::number(row.users);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const bool changed = said != lastRow_;
    const bool beat =
        row.listed && (changed || !lastBeat_.isValid() || lastBeat_.secsTo(now) >= kBeatSeconds);
    // True only on the first tick after the change to stopped, so the delete is not repeated on
    // every tick.
    const bool gone = !row.listed && changed;
    if (beat) {
        lastBeat_ = now;
    }
    lastRow_ = said;
    // The row goes along as a copy, so the worker never reads slots or connections, which belong
    // to the event loop.
    worker_.start([this, row, beat, gone] {
        std::optional<QList<ListedWorld>> found;
        database_->run([&](db::Connection& c) {
            if (beat) {
                c.exec("INSERT INTO zarvel_worlds (name, address, port, page, users, slots, "
                       "version, heartbeat) VALUES ($1, $2, $3::integer, $4, $5::integer, "
                       "$6::integer, $7, now()) ON CONFLICT (name) DO UPDATE SET "
                       "address = EXCLUDED.address, port = EXCLUDED.port, page = EXCLUDED.page, "
                       "users = EXCLUDED.users, slots = EXCLUDED.slots, "
                       "version = EXCLUDED.version, heartbeat = now()",
                       {Param::text(row.name), Param::text(row.address),
                        Param::text(QByteArray::number(row.port)), Param::text(row.page),
                        Param::text(QByteArray::number(row.users)),
                        Param::text(QByteArray::number(row.slots)), Param::text(row.version)});
            } else if (gone) {
                c.exec("DELETE FROM zarvel_worlds WHERE name = $1", {Param::text(row.name)});
            }
            // Read on every round, also when nothing was written. A world that ended without a
            // delete drops out of the list once its heartbeat is 30 seconds old, though its row
            // remains; the age is judged by the database's clock, not by each world's own.
            const db::Result result =
                c.exec("SELECT name, address, port::text, page, users::text, slots::text, version, "
                       "to_char(heartbeat AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') "
                       "FROM zarvel_worlds WHERE heartbeat > now() - interval '30 seconds' "
                       "ORDER BY name");
            if (!result.ok) {
                // Leaves found empty, which keeps the last good list in place and sends no signal.
                // An empty table is different: it gives an empty list that does replace the old
                // one.
                return;
            }
            QList<ListedWorld> worlds;
            for (const db::Row& r : result.rows) {
                ListedWorld world;
                world.name = r.value(0).value_or(QByteArray());
                world.address = r.value(1).value_or(QByteArray());
                world.port = r.value(2).value_or("0").toInt();
                world.page = r.value(3).value_or(QByteArray());
                world.users = r.value(4).value_or("0").toInt();
                world.slots = r.value(5).value_or("0").toInt();
                world.version = r.value(6).value_or(QByteArray());
                world.heartbeat =
                    QDateTime::fromString(latin(r.value(7).value_or("")), Qt::ISODate);
                worlds.append(world);
            }
            found = std::move(worlds);
        });
        // Runs the rest on this object's thread, so worlds_ is only touched there and needs no
        // lock.
        QMetaObject::invokeMethod(this, [this, found = std::move(found)] {
            busy_ = false;
            if (found) {
                worlds_ = *found;
                Q_EMIT listed(json());
            }
        });
    });
}

void WorldDirectory::leave() {
    timer_.stop();
    // Makes the next tick see a change, so a world that is still started is listed again at once.
    lastRow_.clear();
    // Shared with the job, because the wait below may give up while the job still has to release
    // it. The job likewise holds its own copies of the database pointer and the name, not this
    // object.
    auto done = std::make_shared<QSemaphore>();
    worker_.start([database = database_, name = name_, done] {
        database->run([&](db::Connection& c) {
            c.exec("DELETE FROM zarvel_worlds WHERE name = $1", {Param::text(name)});
        });
        done->release();
    });
    // Blocks the event loop until the row is deleted, but for 2 seconds at most, so a database
    // that does not answer cannot hold up the caller for longer.
    done->tryAcquire(1, 2000);
    if (core_.isStarted()) {
        timer_.start();
    }
}

QByteArray WorldDirectory::json() const {
    QJsonArray list;
    for (const ListedWorld& world : worlds_) {
        list.append(QJsonObject{
            {QStringLiteral("name"), latin(world.name)},
            {QStringLiteral("address"), latin(world.address)},
            {QStringLiteral("port"), world.port},
            {QStringLiteral("page"), latin(world.page)},
            {QStringLiteral("users"), world.users},
            {QStringLiteral("slots"), world.slots},
            {QStringLiteral("version"), latin(world.version)},
            {QStringLiteral("heartbeat"), world.heartbeat.toString(Qt::ISODate)},
        });
    }
    // The list is wrapped in an object, so with no worlds known the text is {"worlds":[]}.
    return QJsonDocument(QJsonObject{{QStringLiteral("worlds"), list}})
        .toJson(QJsonDocument::Compact);
}

QByteArray WorldDirectory::table() const {
    QByteArray text = "NAME             ADDRESS                  USERS FREE VERSION  PAGE";
    for (const ListedWorld& world : worlds_) {
        const QByteArray where = world.address + ':' + QByteArray::number(world.port);
        text += '\n' + escapeControl(world.name).leftJustified(16) + ' ' +
                escapeControl(where).leftJustified(24) + ' ' +
                QByteArray::number(world.users).rightJustified(5) + ' ' +
                QByteArray::number(std::max(0, world.slots - world.users)).rightJustified(4) + ' ' +
                escapeControl(world.version).leftJustified(8) + ' ' + escapeControl(world.page);
    }
    return text;
}

} // namespace zarvel::control
