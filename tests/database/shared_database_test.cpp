#include "pg_connection.h"
#include "shared_database.h"
#include "test_database.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zarvel::db {
namespace {

using testing::TestDatabase;

// A database that is not there: a socket folder that holds no server.
struct Absent {
    QTemporaryDir folder;
    QByteArray conninfo() const {
        return "host=" + folder.path().toLocal8Bit() + " port=5 dbname=zarvel user=nobody";
    }
};

TEST(SharedDatabase, TriesAgainAfterOneSecondDoublingToThirty) {
    const Absent absent;
    qint64 now = 0;
    SharedDatabase database(absent.conninfo(), [&now] { return now; });
    int ran = 0;
    const auto work = [&ran](Connection&) {
        ++ran;
    };

    // Each due attempt fails; in between, work is refused at once without an attempt.
    const std::vector<qint64> waits{1000, 2000, 4000, 8000, 16000, 30000, 30000};
    EXPECT_FALSE(database.run(work));
    EXPECT_EQ(database.health().failures, 1);
    for (std::size_t i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE(i);
        now += waits[i] - 1;
        EXPECT_FALSE(database.run(work));
        database.look();
        EXPECT_EQ(database.health().failures, static_cast<int>(i) + 1);
        now += 1;
        EXPECT_FALSE(database.run(work));
        EXPECT_EQ(database.health().failures, static_cast<int>(i) + 2);
    }
    EXPECT_EQ(ran, 0);
    const SharedDatabase::Health health = database.health();
    EXPECT_FALSE(health.up);
    EXPECT_FALSE(health.everUp);
    EXPECT_FALSE(health.reason.isEmpty());
}

TEST(SharedDatabase, ShownWithoutItsPassword) {
    EXPECT_EQ(describe("host=/run/postgresql dbname=zarvel user=world password=secret"),
              "host=/run/postgresql dbname=zarvel user=world");
    EXPECT_EQ(describe("postgresql://world:secret@db.example:5433/zarvel?sslmode=require"),
              "host=db.example port=5433 dbname=zarvel user=world");
    EXPECT_FALSE(describe("host='unclosed").contains("unclosed"));
    QByteArray why;
    EXPECT_FALSE(parsable("host='unclosed", &why));
    EXPECT_FALSE(why.isEmpty());
    EXPECT_TRUE(parsable("dbname=zarvel", &why));
}

// What the watch logs: one line when the database cannot be used, one a minute while it
// stays so, none in between, and one when it is back.
TEST(DatabaseWatch, OneLineAMinuteWhileDown) {
    const Absent absent;
    qint64 now = 0;
    auto database = std::make_shared<SharedDatabase>(absent.conninfo(), [&now] { return now; });
    std::vector<QByteArray> lines;
    DatabaseWatch watch(database, [&lines](const QByteArray& line) { lines.push_back(line); });
    database->look();
    watch.check();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].startsWith("The database host=" + absent.folder.path().toLocal8Bit() +
                                    " port=5 dbname=zarvel user=nobody cannot be used: "))
        << lines[0].constData();
    for (int second = 1; second < 60; ++second) {
        now = qint64{second} * 1000;
        watch.check();
    }
    EXPECT_EQ(lines.size(), 1u);
    now = 60000;
    watch.check();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].contains(" is still down: ")) << lines[1].constData();
    EXPECT_FALSE(watch.up());
}

TEST(SharedDatabase, UpWithAServerAndItsConnectionsKept) {
    const TestDatabase server;
    ASSERT_TRUE(server.available() || !TestDatabase::required()) << server.missing().constData();
    if (!server.available()) {
        GTEST_SKIP() << server.missing().constData();
    }
    SharedDatabase database(server.conninfo());
    int prepared = 0;
    database.setPreparation([&prepared](Connection&, QByteArray*) {
        ++prepared;
        return true;
    });
    QByteArray pid;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(database.run([&](Connection& c) {
            const Result result = c.exec("SELECT pg_backend_pid()::text, $1::bytea",
                                         {Param::bytes(QByteArray("\0\xFF", 2))});
            ASSERT_TRUE(result.ok) << result.error.constData();
            EXPECT_EQ(result.rows.value(0).value(1), QByteArray("\0\xFF", 2));
            // One connection, kept between pieces of work.
            EXPECT_TRUE(pid.isEmpty() || result.rows.value(0).value(0) == pid);
            pid = result.rows.value(0).value(0).value_or(QByteArray());
        }));
    }
    EXPECT_EQ(prepared, 1);
    EXPECT_TRUE(database.health().up);
}

// Twenty pieces of work at once share at most kMaxConnections connections.
TEST(SharedDatabase, ManyWorkersShareAFewConnections) {
    const TestDatabase server;
    ASSERT_TRUE(server.available() || !TestDatabase::required()) << server.missing().constData();
    if (!server.available()) {
        GTEST_SKIP() << server.missing().constData();
    }
    SharedDatabase database(server.conninfo());
    std::mutex mutex;
    std::set<QByteArray> pids;
    std::vector<std::thread> workers;
    workers.reserve(20);
    std::atomic<int> done = 0;
    for (int i = 0; i < 20; ++i) {
        workers.emplace_back([&] {
            const bool ran = database.run([&](Connection& c) {
                const Result result = c.exec("SELECT pg_backend_pid()::text, pg_sleep(0.02)::text");
                const std::lock_guard lock(mutex);
                pids.insert(result.rows.value(0).value(0).value_or(QByteArray()));
            });
            done += ran ? 1 : 0;
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(done.load(), 20);
    EXPECT_LE(pids.size(), static_cast<std::size_t>(SharedDatabase::kMaxConnections));
    EXPECT_GE(pids.size(), 1u);
}

} // namespace
} // namespace zarvel::db
