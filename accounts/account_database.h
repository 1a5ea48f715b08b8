#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

namespace zarvel::db {
class Connection;
}

// The accounts in PostgreSQL: one row per account, keyed by its name folded as the USERS
// folder is named, with one column for each file of an account folder. A column is NULL where
// the folder would lack the file, and holds the file's bytes otherwise (bytea: 8-bit text, as
// it came, NUL bytes and all). docs/network.md describes the tables.
namespace zarvel::accountdb {

inline constexpr int kSchemaVersion = 1;

// An account as its files: each field none where the file would not exist.
struct Record {
    QByteArray key; // the folded name
    std::optional<QByteArray> password;
    std::optional<QByteArray> email;
    std::optional<QByteArray> pants;
    std::optional<QByteArray> shirt;
    std::optional<QByteArray> head;
    std::optional<QByteArray> messenger;
    std::optional<QByteArray> strip;

    friend bool operator==(const Record&, const Record&) = default;
};

// Makes the tables when they are missing and records their version; refuses a database whose
// accounts are of a version this server does not know. Safe while other worlds do the same.
bool prepare(db::Connection& connection, QByteArray* why);
// The version the database's accounts are at: 0 without the tables; nothing when it cannot
// be read (why).
std::optional<int> schemaVersion(db::Connection& connection, QByteArray* why);

enum class Outcome { Done, Missing, Failed };

// The account of the folded name.
Outcome find(db::Connection& connection, const QByteArray& key, Record* record);
Outcome exists(db::Connection& connection, const QByteArray& key);
// Done: inserted; Missing is never given; Failed: a row of the key exists (exists says so), or
// the query failed. world is the name of the world that made it.
enum class Insert { Inserted, Exists, Failed };
Insert insert(db::Connection& connection, const Record& record, const QByteArray& world);
// Replaces the password when it still is expected (the upgrade of a plain record; none: any).
Outcome setPassword(db::Connection& connection, const QByteArray& key, const QByteArray& record,
                    const std::optional<QByteArray>& expected);
// Every account, by key; nothing when the query failed.
std::optional<QList<Record>> all(db::Connection& connection);

} // namespace zarvel::accountdb
