/*
 * Maps account records to and from rows of one PostgreSQL table through parameterised statements.
 * prepare has to succeed before the queries can count on their table; it compares the recorded
 * schema version with this server's, runs the script when needed and compares again. The query
 * functions hold no state: the caller lends a connection for each call, and a failed query is
 * reported apart from a name without a row. Keys are used exactly as given, so the caller folds
 * the name first.
 */
#include "account_database.h"

#include "pg_connection.h"
#include "schema_script.h"

namespace zarvel::accountdb {
namespace {

using db::Param;

// The accounts' table, made by db::schemaScript.
constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS zarvel_accounts (
    name bytea PRIMARY KEY,
    password bytea,
    email bytea,
    pants bytea,
    shirt bytea,
    head bytea,
    messenger bytea,
    strip bytea,
    registered timestamptz NOT NULL DEFAULT now(),
    world text NOT NULL DEFAULT ''
);
)sql";

// Reads by position, so the indexes must stay in step with kColumns. The optional columns are
// passed on as they are, which keeps a missing file (NULL) apart from an empty one.
Record recordOf(const db::Row& row) {
    Record record;
    record.key = row.value(0).value_or(QByteArray());
    record.password = row.value(1);
    record.email = row.value(2);
    record.pants = row.value(3);
    record.shirt = row.value(4);
    record.head = row.value(5);
    record.messenger = row.value(6);
    record.strip = row.value(7);
    return record;
}

// find and all both select this list, and recordOf relies on its order: a column moved here has to
// move there too.
constexpr const char* kColumns = "name, password, email, pants, shirt, head, messenger, strip";

} // namespace

std::optional<int> schemaVersion(db::Connection& connection, QByteArray* why) {
    // to_regclass gives NULL for a table that does not exist instead of raising an error, so a
    // fresh database answers false and is not mistaken for a failed query.
    const db::Result table = connection.exec("SELECT to_regclass('zarvel_schema') IS NOT NULL AND "
                                             "to_regclass('zarvel_accounts') IS NOT NULL");
    if (!table.ok) {
        *why = table.error;
        return std::nullopt;
    }
    // The boolean is compared as a single byte of value 1, not as the text "t". With either table
    // missing the answer is 0 at once, because selecting from a missing zarvel_schema would fail.
    if (table.rows.value(0).value(0) != QByteArray(1, '\1')) {
        return 0;
    }
    const db::Result version =
        connection.exec("SELECT version::text FROM zarvel_schema WHERE part = 'accounts'");
    if (!version.ok) {
        *why = version.error;
        return std::nullopt;
    }
    // Tables without a row for this part also count as version 0, so prepare runs the script for
    // them.
    return version.rows.isEmpty() ? 0 : version.rows.front().value(0).value_or("0").toInt();
}

bool prepare(db::Connection& connection, QByteArray* why) {
    QByteArray found;
    // An error here does not end the work: its text goes to found, which is not passed on, and the
    // script is tried all the same.
    const std::optional<int> before = schemaVersion(connection, &found);
    if (before && *before == kSchemaVersion) {
        return true;
    }
    if (before && *before > kSchemaVersion) {
        *why = "the database's accounts are of version " + QByteArray::number(*before) +
               ", which is newer than this server's " + QByteArray::number(kSchemaVersion);
        return false;
    }
    const QByteArray script = db::schemaScript("accounts", kSchemaVersion, kTables);
    const db::Result made = connection.execScript(script.constData());
    if (!made.ok) {
        // Ends a transaction that the failed script may have left open; PostgreSQL refuses further
        // statements in an aborted one until it is rolled back.
        connection.execScript("ROLLBACK");
        *why = "the tables cannot be made: " + made.error;
        return false;
    }
    // Read again because a script that ran without error does not prove the version: CREATE TABLE
    // IF NOT EXISTS also succeeds over a table that is already there.
    const std::optional<int> after = schemaVersion(connection, why);
    if (!after) {
        return false;
    }
    if (*after != kSchemaVersion) {
        *why = "the database's accounts are of version " + QByteArray::number(*after) +
               ", this server's are of version " + QByteArray::number(kSchemaVersion);
        return false;
    }
    return true;
}

// Writes to *record only on Done; on Missing and Failed the caller's record stays as it was.
Outcome find(db::Connection& connection, const QByteArray& key, Record* record) {
    const QByteArray sql =
        QByteArrayLiteral("SELECT ") + kColumns + " FROM zarvel_accounts WHERE name = $1";
    const db::Result result = connection.exec(sql.constData(), {Param::bytes(key)});
    if (!result.ok) {
        return Outcome::Failed;
    }
    if (result.rows.isEmpty()) {
        return Outcome::Missing;
    }
    *record = recordOf(result.rows.front());
    return Outcome::Done;
}

Outcome exists(db::Connection& connection, const QByteArray& key) {
    const db::Result result =
        connection.exec("SELECT 1::text FROM zarvel_accounts WHERE name = $1", {Param::bytes(key)});
    if (!result.ok) {
        return Outcome::Failed;
    }
    return result.rows.isEmpty() ? Outcome::Missing : Outcome::Done;
}

Insert insert(db::Connection& connection, const Record& record, const QByteArray& world) {
    const db::Result result = connection.exec(
        "INSERT INTO zarvel_accounts "
        "(name, password, email, pants, shirt, head, messenger, strip, world) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (name) DO NOTHING",
        {Param::bytes(record.key), Param::maybe(record.password), Param::maybe(record.email),
         Param::maybe(record.pants), Param::maybe(record.shirt), Param::maybe(record.head),
         Param::maybe(record.messenger), Param::maybe(record.strip), Param::text(world)});
    if (!result.ok) {
        return Insert::Failed;
    }
    // A taken name is no error, since ON CONFLICT DO NOTHING makes the statement succeed with 0
    // rows affected. The count alone tells the cases apart, and of two worlds inserting one name
    // at once only one gets 1.
    return result.affected == 1 ? Insert::Inserted : Insert::Exists;
}

Outcome setPassword(db::Connection& connection, const QByteArray& key, const QByteArray& record,
                    const std::optional<QByteArray>& expected) {
    // With expected, the comparison and the update are one statement, so a password changed in the
    // meantime is not overwritten. Missing then means either no such row or another password; a
    // NULL password never equals $3.
    const db::Result result =
        expected
            ? connection.exec("UPDATE zarvel_accounts SET password = $2 "
                              "WHERE name = $1 AND password = $3",
                              {Param::bytes(key), Param::bytes(record), Param::bytes(*expected)})
            : connection.exec("UPDATE zarvel_accounts SET password = $2 WHERE name = $1",
                              {Param::bytes(key), Param::bytes(record)});
    if (!result.ok) {
        return Outcome::Failed;
    }
    return result.affected == 1 ? Outcome::Done : Outcome::Missing;
}

std::optional<QList<Record>> all(db::Connection& connection) {
    const QByteArray sql =
        QByteArrayLiteral("SELECT ") + kColumns + " FROM zarvel_accounts ORDER BY name";
    const db::Result result = connection.exec(sql.constData());
    if (!result.ok) {
        return std::nullopt;
    }
    QList<Record> records;
    records.reserve(result.rows.size());
    for (const db::Row& row : result.rows) {
        records.append(recordOf(row));
    }
    return records;
}

} // namespace zarvel::accountdb
