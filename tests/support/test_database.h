#pragma once

#include <QByteArray>

namespace zarvel::testing {

// A schema of its own on the tests' PostgreSQL server (scripts/test-postgres, which
// scripts/test starts and names in ZARVEL_TEST_DATABASE), dropped again at the end. The
// connection string puts the schema first on the search path, so the server's tables are made
// in it. Without a server the test is to skip, saying why; under CI=true it is to fail:
//
//     ASSERT_TRUE(database.available() || !TestDatabase::required()) << database.missing();
//     if (!database.available()) GTEST_SKIP() << database.missing();
class TestDatabase {
public:
    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    bool available() const { return !conninfo_.isEmpty(); }
    // Why not, when not.
    const QByteArray& missing() const { return missing_; }
    // Whether a missing server fails the test rather than skipping it.
    static bool required();

    const QByteArray& conninfo() const { return conninfo_; }
    const QByteArray& schema() const { return schema_; }
    // The server itself, with no schema of the test's.
    static QByteArray server();

private:
    QByteArray conninfo_;
    QByteArray schema_;
    QByteArray missing_;
};

} // namespace zarvel::testing
