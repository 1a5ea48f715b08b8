/*
 * Gives each object a schema of its own: the constructor creates it over a short-lived connection,
 * and the destructor opens another to drop it. conninfo_ is filled only after every step has
 * worked, so an early return leaves available() false and the reason in missing_.
 */
#include "test_database.h"

#include "pg_connection.h"

#include <QRandomGenerator>

#include <cstdlib>
#include <memory>

namespace zarvel::testing {

QByteArray TestDatabase::server() {
    return qgetenv("ZARVEL_TEST_DATABASE");
}

bool TestDatabase::required() {
    return qgetenv("CI") == "true";
}

TestDatabase::TestDatabase() {
    const QByteArray base = server();
    if (base.isEmpty()) {
        missing_ = "no test database: ZARVEL_TEST_DATABASE is not set (scripts/test starts one "
                   "with scripts/test-postgres start; export the string that "
                   "scripts/test-postgres url FOLDER prints)";
        return;
    }
    QByteArray why;
    const std::unique_ptr<db::Connection> connection = db::Connection::open(base, &why);
    if (!connection) {
        missing_ = "the test database cannot be reached: " + why;
        return;
    }
    // Base 36 gives only digits and lowercase letters, so the name needs no quoting in SQL, and
    // the random part keeps tests sharing a server apart.
    schema_ = "zt_" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
    const db::Result made = connection->execScript(("CREATE SCHEMA " + schema_).constData());
    if (!made.ok) {
        missing_ = "the test database refuses a schema: " + made.error;
        return;
    }
    conninfo_ = base + " options='-csearch_path=" + schema_ + "'";
}

TestDatabase::~TestDatabase() {
    if (schema_.isEmpty()) {
        return;
    }
    QByteArray why;
    if (const std::unique_ptr<db::Connection> connection = db::Connection::open(server(), &why)) {
        // PostgreSQL refuses to drop a schema that still holds tables unless CASCADE is given.
        connection->execScript(("DROP SCHEMA " + schema_ + " CASCADE").constData());
    }
}

} // namespace zarvel::testing
