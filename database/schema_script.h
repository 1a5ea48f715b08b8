#pragma once

#include <QByteArray>

namespace zarvel::db {

// The script that makes one part's tables (accounts, bans, worlds): one transaction under an
// advisory lock, so that worlds starting at the same moment do not trip over each other's
// CREATE, which also makes the table of every part's schema version and records this part's.
inline QByteArray schemaScript(const char* part, int version, const char* tables) {
    return QByteArrayLiteral("BEGIN;\n"
                             // The lock's key: "zarvel" in ASCII.
                             "SELECT pg_advisory_xact_lock(122097114118101108);\n"
                             "CREATE TABLE IF NOT EXISTS zarvel_schema (\n"
                             "    part text PRIMARY KEY,\n"
                             "    version integer NOT NULL\n"
                             ");\n") +
           tables + "INSERT INTO zarvel_schema (part, version) VALUES ('" + part + "', " +
           QByteArray::number(version) + ") ON CONFLICT (part) DO NOTHING;\nCOMMIT;\n";
}

} // namespace zarvel::db
