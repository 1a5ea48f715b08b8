/*
 * Keeps a network's bans as rows of a PostgreSQL table and sends a notice when they change.
 * prepare has to succeed before the other calls, which use the table it makes. put and lift work
 * on one row, and their notice has no content, so the bans then in force have to be read with
 * inForce. That function rebuilds the Ban values through parseTarget, the same way as typed
 * targets.
 */
#include "ban_table.h"

#include "pg_connection.h"
#include "schema_script.h"

namespace zarvel::control::bantable {
namespace {

using db::Param;

// A null until is a ban without an end, and reason is bytea so that bytes that are not valid text
// survive. The ON CONFLICT clauses in put rely on the primary key over kind and target.
constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS zarvel_bans (
    kind text NOT NULL,
    target text NOT NULL,
    until timestamptz,
    reason bytea NOT NULL DEFAULT '',
    world text NOT NULL DEFAULT '',
    made timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (kind, target)
);
)sql";

// An SQL literal with its own single quotes, spliced into the query as it stands. The double
// quotes make T and Z plain letters, so a time comes out as 2030-01-02T03:04:05Z, which
// Qt::ISODate reads as UTC.
constexpr const char* kUtc = "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'";

QByteArray kindOf(const Ban& ban) {
    return ban.kind == Ban::Kind::Name ? QByteArrayLiteral("name") : QByteArrayLiteral("address");
}

Param untilOf(const Ban& ban) {
    return ban.until.isValid() ? Param::text(ban.until.toUTC().toString(Qt::ISODate).toLatin1())
                               : Param::null();
}

void notify(db::Connection& connection) {
    // The NOTIFY statement takes no parameters, so the pg_notify function is used.
    connection.exec("SELECT pg_notify($1, '')", {Param::text(kChannel)});
}

} // namespace

bool prepare(db::Connection& connection, QByteArray* why) {
    // to_regclass is null when the table is gone, so a recorded version counts only while
    // zarvel_bans exists. When the query fails or finds no row, the table is made below.
    const db::Result version =
        connection.exec("SELECT version::text FROM zarvel_schema WHERE part = 'bans' AND "
                        "to_regclass('zarvel_bans') IS NOT NULL");
    if (version.ok && !version.rows.isEmpty()) {
        const int found = version.rows.front().value(0).value_or("0").toInt();
        // A newer version is refused; an equal or older one is accepted as it stands.
        if (found > kSchemaVersion) {
            *why = "the database's bans are of version " + QByteArray::number(found) +
                   ", which is newer than this server's " + QByteArray::number(kSchemaVersion);
            return false;
        }
        return true;
    }
    const db::Result made =
        connection.execScript(db::schemaScript("bans", kSchemaVersion, kTables).constData());
    if (!made.ok) {
        // Ends a transaction the failed script may have left open, so the connection can be used
        // again.
        connection.execScript("ROLLBACK");
        *why = "the table of bans cannot be made: " + made.error;
        return false;
    }
    return true;
}

std::optional<QList<Ban>> inForce(db::Connection& connection) {
    const QByteArray sql = QByteArrayLiteral("SELECT kind, target, to_char(until AT TIME ZONE "
                                             "'UTC', ") +
                           kUtc + "), reason, world, to_char(made AT TIME ZONE 'UTC', " + kUtc +
                           ") FROM zarvel_bans WHERE until IS NULL OR until > now() "
                           "ORDER BY made, kind, target";
    const db::Result result = connection.exec(sql.constData());
    if (!result.ok) {
        return std::nullopt;
    }
    QList<Ban> bans;
    for (const db::Row& row : result.rows) {
        std::optional<Ban> ban = parseTarget(row.value(1).value_or(QByteArray()));
        const QByteArray kind = row.value(0).value_or(QByteArray());
        if (!ban || (ban->kind == Ban::Kind::Name) != (kind == "name")) {
            continue; // not a ban this server can read: written by hand, or by a newer one
        }
        // A null until leaves the field invalid, which Ban takes as lasting until lifted.
        if (row.value(2)) {
            ban->until = QDateTime::fromString(QString::fromLatin1(*row.value(2)), Qt::ISODate);
        }
        ban->reason = row.value(3).value_or(QByteArray());
        ban->world = row.value(4).value_or(QByteArray());
        ban->made =
            QDateTime::fromString(QString::fromLatin1(row.value(5).value_or("")), Qt::ISODate);
        bans.append(std::move(*ban));
    }
    return bans;
}

bool put(db::Connection& connection, const Ban& ban, const QByteArray& world, bool replace,
         bool* written) {
    const char* sql =
        replace ? "INSERT INTO zarvel_bans (kind, target, until, reason, world) "
                  "VALUES ($1, $2, $3::timestamptz, $4, $5) ON CONFLICT (kind, target) DO UPDATE "
                  "SET until = EXCLUDED.until, reason = EXCLUDED.reason, world = EXCLUDED.world, "
                  "made = now()"
                : "INSERT INTO zarvel_bans (kind, target, until, reason, world) "
                  "VALUES ($1, $2, $3::timestamptz, $4, $5) ON CONFLICT (kind, target) DO NOTHING";
    const db::Result result =
        connection.exec(sql, {Param::text(kindOf(ban)), Param::text(ban.target), untilOf(ban),
                              Param::bytes(ban.reason), Param::text(world)});
    if (!result.ok) {
        return false;
    }
    if (written != nullptr) {
        *written = result.affected == 1;
    }
    // Without replace, an existing ban gives 0 affected rows: the call still succeeds, but no
    // notice is sent.
    if (result.affected == 1) {
        notify(connection);
    }
    return true;
}

bool lift(db::Connection& connection, const Ban& ban, bool* lifted) {
    const db::Result result =
        connection.exec("DELETE FROM zarvel_bans WHERE kind = $1 AND target = $2",
                        {Param::text(kindOf(ban)), Param::text(ban.target)});
    if (!result.ok) {
        return false;
    }
    if (lifted != nullptr) {
        *lifted = result.affected > 0;
    }
    // Sent even when no row matched, unlike in put.
    notify(connection);
    return true;
}

} // namespace zarvel::control::bantable
